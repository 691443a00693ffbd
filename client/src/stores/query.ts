import { defineStore } from 'pinia'
import { ref } from 'vue'
import { queryApi } from '@/api'
import type { CellValue } from '@/api/types'
import { translate } from '@/i18n'
import { messageOf } from '@/utils/errors'
import { useDatabaseStore } from './database'

/** How a call of execute ended, for the screen to react to. */
export type RunOutcome = 'skipped' | 'answered' | 'needs-confirm' | 'failed' | 'cancelled'

export const useQueryStore = defineStore('query', () => {
  const sql = ref('')
  const columns = ref<string[] | null>(null)
  const results = ref<CellValue[][] | null>(null)
  const affected = ref<number>(0)
  const duration = ref<number>(0)
  const loading = ref(false)
  const error = ref<string | null>(null)

  // Abort handle of the run in flight; each run gets its own.
  let controller: AbortController | null = null

  const database = useDatabaseStore()

  function setSql(text: string): void {
    sql.value = text
  }

  async function execute(confirm = false): Promise<RunOutcome> {
    const dbId = database.dbId
    if (!dbId) {
      error.value = translate('query.openDbFirst')
      return 'failed'
    }
    if (!sql.value.trim()) return 'skipped'
    loading.value = true
    error.value = null
    columns.value = null
    results.value = null
    affected.value = 0
    duration.value = 0
    const run = new AbortController()
    controller = run
    try {
      const answer = await queryApi.execute(dbId, sql.value, confirm, run.signal)
      if (run.signal.aborted) return 'cancelled'
      if (answer.code === 'NEEDS_CONFIRM') return 'needs-confirm'
      const cols = answer.columns ?? null
      columns.value = cols
      results.value = cols ? (answer.rows ?? []) : answer.rows ?? null
      affected.value = Number(answer.affected ?? 0)
      duration.value = Number(answer.duration_ms ?? 0)
      return 'answered'
    } catch (e) {
      if (run.signal.aborted) return 'cancelled'
      error.value = messageOf(e, '查询失败')
      return 'failed'
    } finally {
      // A cancelled run has already handed the flag back; a newer run owns it now.
      if (controller === run) {
        controller = null
        loading.value = false
      }
    }
  }

  /** Drops the request in flight; the server ends the statement with it. */
  function cancel(): void {
    controller?.abort()
    controller = null
    loading.value = false
  }

  return { sql, columns, results, affected, duration, loading, error, setSql, execute, cancel }
})

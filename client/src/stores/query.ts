import { defineStore } from 'pinia'
import { markRaw, ref, shallowRef } from 'vue'
import { queryApi } from '@/api'
import type { CellValue, PlanNode } from '@/api/types'
import { translate } from '@/i18n'
import { messageOf } from '@/utils/errors'
import { useDatabaseStore } from './database'

/** How a call of execute ended, for the screen to react to. */
export type RunOutcome = 'skipped' | 'answered' | 'needs-confirm' | 'failed' | 'cancelled'

export const useQueryStore = defineStore('query', () => {
  const sql = ref('')
  const columns = ref<string[] | null>(null)
  const results = shallowRef<CellValue[][] | null>(null)
  const affected = ref<number>(0)
  const duration = ref<number>(0)
  const truncated = ref(false)
  const loading = ref(false)
  const error = ref<string | null>(null)
  // Sizes of the blob cells of the result, by "row:column".
  const blobs = shallowRef<Map<string, number>>(new Map())
  // The last plan asked for: its statement, its lines, or the failure.
  const plan = shallowRef<PlanNode[] | null>(null)
  const planSql = ref('')
  const planError = ref<string | null>(null)
  const planLoading = ref(false)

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
    blobs.value = new Map()
    affected.value = 0
    duration.value = 0
    truncated.value = false
    const run = new AbortController()
    controller = run
    try {
      const answer = await queryApi.execute(dbId, sql.value, confirm, run.signal)
      if (run.signal.aborted) return 'cancelled'
      if (answer.code === 'NEEDS_CONFIRM') return 'needs-confirm'
      const cols = answer.columns ?? null
      const sizes = new Map<string, number>()
      for (const [row, column, size] of answer.blobs ?? []) sizes.set(`${row}:${column}`, Number(size))
      blobs.value = sizes
      columns.value = cols
      // Rows are never changed in place: kept out of deep reactivity, so a
      // result of 100,000 rows costs no proxies.
      // Date-times arrive in RFC 3339 form; the grid shows the text the file holds.
      for (const [row, column, stored] of answer.dateTexts ?? []) {
        const cells = answer.rows?.[row]
        if (cells) cells[column] = stored
      }
      results.value = cols ? markRaw(answer.rows ?? []) : answer.rows ? markRaw(answer.rows) : null
      affected.value = Number(answer.affected ?? 0)
      duration.value = Number(answer.duration_ms ?? 0)
      truncated.value = answer.truncated === true
      return 'answered'
    } catch (e) {
      if (run.signal.aborted) return 'cancelled'
      error.value = messageOf(e, translate('errors.queryFailed'))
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

  /** Asks the server for the plan of `text`; the statement itself never runs. */
  async function explain(text: string): Promise<void> {
    const dbId = database.dbId
    planSql.value = text
    plan.value = null
    if (!dbId) {
      planError.value = translate('query.openDbFirst')
      return
    }
    planError.value = null
    planLoading.value = true
    try {
      plan.value = (await queryApi.plan(dbId, text)).plan ?? []
    } catch (e) {
      planError.value = messageOf(e, translate('errors.queryFailed'))
    } finally {
      planLoading.value = false
    }
  }

  function closePlan(): void {
    plan.value = null
    planError.value = null
  }

  return {
    sql,
    columns,
    results,
    blobs,
    affected,
    duration,
    truncated,
    loading,
    error,
    plan,
    planSql,
    planError,
    planLoading,
    setSql,
    execute,
    cancel,
    explain,
    closePlan,
  }
})

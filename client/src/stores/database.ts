import { defineStore } from 'pinia'
import { ref } from 'vue'
import { databaseApi, tablesApi } from '@/api'
import type { TableEntry } from '@/api/types'
import { messageOf } from '@/utils/errors'
import { translate } from '@/i18n'

export const useDatabaseStore = defineStore('database', () => {
  const dbId = ref<string | null>(null)
  const dbName = ref('')
  // The path in the user's folder the database was opened from; the addresses carry it.
  const path = ref('')
  const tables = ref<TableEntry[]>([])
  const fileSize = ref<number>(0)
  const fileSizeCategory = ref('')
  const loading = ref(false)
  const error = ref<string | null>(null)

  /**
   * Opens a file and makes it the client's one database. A failed open keeps
   * the previous database and rethrows so the caller can report it.
   */
  async function open(filePath: string): Promise<void> {
    error.value = null
    loading.value = true
    try {
      const answer = await databaseApi.open(filePath)
      dbId.value = answer.dbID
      dbName.value = answer.name
      path.value = filePath
      tables.value = (answer.tables ?? []).map((name) => ({ name, rowCount: 0 }))
      fileSize.value = Number(answer.size)
      fileSizeCategory.value = ''
      try {
        const info = await databaseApi.info(answer.dbID)
        fileSizeCategory.value = info.sizeCategory ?? ''
      } catch {
        // The size category is only a hint.
      }
    } catch (e) {
      error.value = messageOf(e, translate('errors.openDatabaseFailed'))
      throw e
    } finally {
      loading.value = false
    }
  }

  /** Replaces the zero counts left by open with the server's real ones. */
  async function refreshTables(): Promise<void> {
    if (!dbId.value) return
    try {
      tables.value = (await tablesApi.list(dbId.value)) ?? []
    } catch (e) {
      error.value = messageOf(e, translate('errors.loadTablesFailed'))
    }
  }

  return { dbId, dbName, path, tables, fileSize, fileSizeCategory, loading, error, open, refreshTables }
})

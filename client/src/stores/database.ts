import { defineStore } from 'pinia'
import { ref } from 'vue'
import { databaseApi, tablesApi } from '@/api'
import type { ForeignKeySetting, TableEntry } from '@/api/types'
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
  /** Whether foreign keys are enforced on this database; null until read. */
  const foreignKeys = ref<ForeignKeySetting | null>(null)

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
      foreignKeys.value = null
      void loadForeignKeys(answer.dbID)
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

  async function loadForeignKeys(id: string): Promise<void> {
    try {
      const setting = await databaseApi.foreignKeys(id)
      if (dbId.value === id) foreignKeys.value = setting
    } catch {
      // Unknown: the screens say nothing about enforcement.
    }
  }

  /** Switches enforcement for this database; the server keeps the choice for the file. */
  async function setForeignKeys(enforced: boolean): Promise<void> {
    const id = dbId.value
    if (!id) return
    const setting = await databaseApi.setForeignKeys(id, enforced)
    if (dbId.value === id) foreignKeys.value = setting
  }

  return {
    dbId,
    dbName,
    path,
    tables,
    fileSize,
    fileSizeCategory,
    loading,
    error,
    foreignKeys,
    open,
    refreshTables,
    setForeignKeys,
  }
})

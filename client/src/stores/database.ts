import { defineStore } from 'pinia'
import { ref } from 'vue'
import { databaseApi, schemaApi, tablesApi } from '@/api'
import { concerns } from '@/api/liveChanges'
import type { ChangeNotice, ForeignKeySetting, ListedTable } from '@/api/types'
import { messageOf } from '@/utils/errors'
import { latestLoad } from '@/utils/latestLoad'
import { translate } from '@/i18n'

// Counts asked for at once: a file of many big tables must not flood the server.
const COUNTS_AT_ONCE = 2

export const useDatabaseStore = defineStore('database', () => {
  const dbId = ref<string | null>(null)
  const dbName = ref('')
  // The path in the user's folder the database was opened from; the addresses carry it.
  const path = ref('')
  // A table's rowCount is missing until its exact count has arrived.
  const tables = ref<ListedTable[]>([])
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
      tables.value = (answer.tables ?? []).map((name) => ({ name }))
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

  /** Replaces the list with the server's, every table with its exact count (waits for all of them). */
  // A list asked for before another database was opened (or before a later
  // refresh) must not land over the newer one.
  const lists = latestLoad()

  async function refreshTables(): Promise<void> {
    const id = dbId.value
    if (!id) return
    try {
      await lists.run(
        (signal) => tablesApi.list(id, signal),
        (listed) => {
          if (dbId.value === id) tables.value = listed ?? []
        },
      )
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

  /**
   * The list at once (names, no counting), then each table's exact count as
   * it completes, COUNTS_AT_ONCE at a time; a count already known stays shown
   * until its new one arrives. `signal` stops the counts still to come (the
   * overview was left), and the server stops a count whose client went away.
   * A table that cannot be counted keeps its count missing.
   */
  async function countTables(signal: AbortSignal): Promise<void> {
    const id = dbId.value
    if (!id) return
    const current = () => !signal.aborted && dbId.value === id
    try {
      const listed = (await schemaApi.kinds(id, signal)) ?? []
      if (!current()) return
      const known = new Map(tables.value.map((t) => [t.name, t.rowCount]))
      tables.value = listed.map(({ name, type }) => ({ name, type, rowCount: known.get(name) }))
    } catch (e) {
      if (current()) error.value = messageOf(e, translate('errors.loadTablesFailed'))
      return
    }
    const names = tables.value.map((t) => t.name)
    let next = 0
    const worker = async () => {
      while (next < names.length && current()) {
        const name = names[next++]!
        try {
          const { rowCount, countError } = await tablesApi.count(id, name, signal)
          const entry = current() ? tables.value.find((t) => t.name === name) : undefined
          if (entry) {
            entry.rowCount = rowCount
            entry.countError = countError
          }
        } catch {
          // Left, or this table cannot be counted now: its count stays as it was.
        }
      }
    }
    await Promise.all(Array.from({ length: COUNTS_AT_ONCE }, worker))
  }

  // Notices heard while counts for an earlier one run: counted once after.
  let counting = false
  let owedTables: Set<string> | 'all' | null = null

  /**
   * Keeps the listed counts true to the file: a change of structure reads
   * the list again; otherwise the tables the notice may concern whose count
   * is shown are counted again, one at a time.
   */
  async function onNotice(notice: ChangeNotice): Promise<void> {
    if (notice.schema) {
      await refreshTables()
      return
    }
    const named = tables.value.filter((t) => t.rowCount !== undefined && concerns(notice, t.name)).map((t) => t.name)
    if (owedTables === 'all' || notice.outside || notice.tables.length === 0) owedTables = 'all'
    else owedTables = new Set([...(owedTables ?? []), ...named])
    if (counting) return
    counting = true
    try {
      while (owedTables) {
        const names =
          owedTables === 'all'
            ? tables.value.filter((t) => t.rowCount !== undefined).map((t) => t.name)
            : [...owedTables]
        owedTables = null
        const id = dbId.value
        for (const name of names) {
          if (!id || dbId.value !== id) break
          try {
            const { rowCount, countError } = await tablesApi.count(id, name)
            const entry = dbId.value === id ? tables.value.find((t) => t.name === name) : undefined
            if (entry) {
              entry.rowCount = rowCount
              entry.countError = countError
            }
          } catch {
            // The count shown stays; the next notice tries again.
          }
        }
      }
    } finally {
      counting = false
    }
  }

  return {
    onNotice,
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
    countTables,
  }
})

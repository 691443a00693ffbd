import { defineStore } from 'pinia'
import { readonly, ref } from 'vue'
import { changesApi, databaseApi } from '@/api'
import type { ChangeConflict, ChangeDetail, ChangeItem } from '@/api/types'
import { translate } from '@/i18n'
import { messageOf } from '@/utils/errors'

/**
 * The change history of the open database: the list (filtered by table and
 * user), the change shown in detail, and undo and redo with the conflicts
 * that stop them. A newer load supersedes an older one still running.
 */
export const useChangesStore = defineStore('changes', () => {
  const changes = ref<ChangeItem[]>([])
  const maxChanges = ref(0)
  const detail = ref<ChangeDetail | null>(null)
  const conflicts = ref<ChangeConflict[]>([])
  const loading = ref(false)
  const error = ref<string | null>(null)
  let listing: AbortController | null = null
  // The largest file the server keeps a copy of, once a list has said it.
  let snapshotLimit: number | undefined
  let showing: AbortController | null = null

  async function load(dbId: string, filter: { table?: string; user?: string }): Promise<void> {
    listing?.abort()
    const mine = new AbortController()
    listing = mine
    loading.value = true
    try {
      const answer = await changesApi.list(dbId, filter, mine.signal)
      if (mine.signal.aborted) return
      changes.value = answer.changes
      maxChanges.value = answer.maxChanges
      snapshotLimit = answer.maxSnapshotBytes
      error.value = null
    } catch (e) {
      if (!mine.signal.aborted) error.value = messageOf(e, translate('errors.requestFailedPlain'))
    } finally {
      if (listing === mine) loading.value = false
    }
  }

  async function show(dbId: string, id: number): Promise<void> {
    showing?.abort()
    const mine = new AbortController()
    showing = mine
    // The conflicts of the change on screen stay while it is shown again.
    if (detail.value?.change.id !== id) conflicts.value = []
    try {
      const answer = await changesApi.get(dbId, id, mine.signal)
      if (!mine.signal.aborted) detail.value = answer
    } catch (e) {
      if (!mine.signal.aborted) error.value = messageOf(e, translate('errors.requestFailedPlain'))
    }
  }

  /** Undoes or redoes `id`; true when it was applied, false when conflicts stopped it (listed in `conflicts`). */
  async function replay(dbId: string, id: number, what: 'undo' | 'redo'): Promise<boolean> {
    const answer = await changesApi.replay(dbId, id, what)
    if (answer.conflicts) {
      conflicts.value = answer.conflicts
      return false
    }
    conflicts.value = []
    return true
  }

  async function restore(dbId: string, id: number): Promise<void> {
    await changesApi.restore(dbId, id)
    conflicts.value = []
  }

  /**
   * Whether a change of structure to the file could be undone: the server
   * keeps a copy of the file before one only up to its size limit. False when
   * it cannot tell (no history kept, or the check failed), so the
   * confirmation warns rather than promises.
   */
  async function structureUndoable(dbId: string): Promise<boolean> {
    try {
      // The limit is the server's constant: the list is asked for it once.
      const [info, limit] = await Promise.all([
        databaseApi.info(dbId),
        snapshotLimit ?? changesApi.list(dbId, {}).then((list) => list.maxSnapshotBytes),
      ])
      snapshotLimit = limit
      return info.size !== undefined && Number(info.size) <= limit
    } catch {
      return false
    }
  }

  function reset(): void {
    listing?.abort()
    showing?.abort()
    changes.value = []
    detail.value = null
    conflicts.value = []
    error.value = null
  }

  return {
    changes: readonly(changes),
    maxChanges: readonly(maxChanges),
    detail: readonly(detail),
    conflicts: readonly(conflicts),
    loading: readonly(loading),
    error: readonly(error),
    load,
    show,
    replay,
    restore,
    structureUndoable,
    reset,
  }
})

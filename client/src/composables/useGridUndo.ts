import { useI18n } from 'vue-i18n'
import { changesApi } from '@/api'
import { useAuthStore } from '@/stores/auth'
import { useChangesStore } from '@/stores/changes'
import { useDatabaseStore } from '@/stores/database'
import { useNotificationStore } from '@/stores/notification'
import { useTableStore } from '@/stores/table'
import { messageOf } from '@/utils/errors'
import { lastEdit, lastUndone } from '@/utils/gridUndo'

/**
 * Ctrl+Z and Ctrl+Shift+Z of the table screen: the user's newest edit of the
 * table is undone (or the newest undone one redone) through the change
 * history, and a toast says which.
 */
export function useGridUndo(): { undoLast: (redo: boolean) => Promise<void> } {
  const { t } = useI18n()
  const auth = useAuthStore()
  const changes = useChangesStore()
  const database = useDatabaseStore()
  const notification = useNotificationStore()
  const table = useTableStore()
  let busy = false

  async function undoLast(redo: boolean): Promise<void> {
    const dbId = database.dbId
    const name = table.currentTable
    const me = auth.user?.id
    if (!dbId || !name || !me || busy) return
    busy = true
    try {
      const list = (await changesApi.list(dbId, { table: name, user: me })).changes
      const change = redo ? lastUndone(list, me, name) : lastEdit(list, me, name)
      if (!change) {
        notification.push(t(redo ? 'grid.nothingToRedo' : 'grid.nothingToUndo'), 'info')
        return
      }
      if (!redo && !change.undoable) {
        notification.push(t('grid.cannotUndo', { what: t(`history.kinds.${change.kind}`) }), 'error')
        return
      }
      const what = t('grid.undoWhat', {
        what: t(`history.kinds.${change.kind}`),
        rows: t('history.rows', Number(change.rows)),
        table: name,
      })
      if (await changes.replay(dbId, change.id, redo ? 'redo' : 'undo')) {
        notification.push(t(redo ? 'grid.redid' : 'grid.undid', { what }), 'success')
      } else {
        notification.push(t('history.conflict'), 'error')
      }
      void table.refreshInPlace()
    } catch (e) {
      notification.push(messageOf(e, t('errors.requestFailedPlain')), 'error')
    } finally {
      busy = false
    }
  }

  return { undoLast }
}

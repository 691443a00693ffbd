import type { ChangeItem } from '@/api/types'

/** The kinds of change a grid or form edit makes, which Ctrl+Z may take back. */
const EDIT_KINDS = new Set(['insert', 'update', 'delete', 'batch', 'cell'])

/**
 * What Ctrl+Z undoes in a table: the user's newest edit of that table still
 * in effect. `changes` is the history, newest first.
 */
export function lastEdit(changes: readonly ChangeItem[], userId: string, table: string): ChangeItem | null {
  for (const change of changes) {
    if (change.user.id !== userId || !change.tables.includes(table)) continue
    if (change.kind === 'undo' || change.kind === 'redo' || change.kind === 'outside') continue
    // The newest change decides: anything but an edit stops Ctrl+Z here, rather than reach past it;
    // the caller says so when the edit itself cannot be undone.
    if (!EDIT_KINDS.has(change.kind)) return null
    if (change.undone) continue
    return change
  }
  return null
}

/**
 * What Ctrl+Shift+Z redoes: the edit the user's newest undo took back, while
 * no newer edit of theirs came after it (as in any editor, a new edit ends redo).
 */
export function lastUndone(changes: readonly ChangeItem[], userId: string, table: string): ChangeItem | null {
  for (const change of changes) {
    if (change.user.id !== userId || !change.tables.includes(table)) continue
    if (change.kind === 'redo') continue
    if (change.kind !== 'undo') {
      if (change.undone) continue // an edit taken back by an older undo, or this one's target
      return null
    }
    const target = changes.find((c) => c.id === change.target)
    if (target?.undone) return target
  }
  return null
}

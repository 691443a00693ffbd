import { describe, expect, it } from 'vitest'
import type { ChangeItem } from '@/api/types'
import { lastEdit, lastUndone } from './gridUndo'

let next = 0
function change(kind: ChangeItem['kind'], fields: Partial<ChangeItem> = {}): ChangeItem {
  next++
  return {
    id: next,
    at: next,
    user: { id: 'me', name: 'Me' },
    kind,
    tables: ['t'],
    rows: 1,
    undoable: kind !== 'undo' && kind !== 'redo',
    undone: false,
    ...fields,
  }
}

// The history newest first, as the server lists it; ids rise with time.
const newestFirst = (...changes: ChangeItem[]) => [...changes].reverse()

describe('grid undo and redo', () => {
  it('undoes the newest edit of mine in this table, past others and undone ones', () => {
    const a = change('update')
    const b = change('update', { undone: true })
    const undoB = change('undo', { target: b.id })
    const theirs = change('update', { user: { id: 'you', name: 'You' } })
    const elsewhere = change('delete', { tables: ['u'] })
    const list = newestFirst(a, b, undoB, theirs, elsewhere)
    expect(lastEdit(list, 'me', 't')?.id).toBe(a.id)
    expect(lastUndone(list, 'me', 't')?.id).toBe(b.id)
  })

  it('redoes in the reverse order of the undos, and a new edit ends redo', () => {
    const a = change('insert', { undone: true })
    const b = change('update', { undone: true })
    const undoB = change('undo', { target: b.id })
    const undoA = change('undo', { target: a.id })
    expect(lastUndone(newestFirst(a, b, undoB, undoA), 'me', 't')?.id).toBe(a.id)
    const c = change('update')
    expect(lastUndone(newestFirst(a, b, undoB, undoA, c), 'me', 't')).toBeNull()
  })

  it('stops at a newer change that is not an edit', () => {
    const a = change('update')
    const structure = change('structure')
    expect(lastEdit(newestFirst(a, structure), 'me', 't')).toBeNull()
    expect(lastEdit([], 'me', 't')).toBeNull()
  })
})

import { ApiError } from '@/api/client'
import type { BlobInfo, CellValue, ColumnInfo, EditConflict, Expected, Row, RowBatch, RowKey } from '@/api/types'
import { stringifyJson } from '@/api/json'

/** A row write as the user asked for it, with what they saw when they asked. */
export type RowWrite =
  | { kind: 'update'; data: Record<string, CellValue>; key: RowKey; expected: Expected }
  | { kind: 'delete'; key: RowKey; expected: Expected }
  | { kind: 'batch'; batch: RowBatch }

/** How a write ended: saved, refused because the file moved on, or its row is gone. */
export type WriteOutcome =
  | { status: 'saved'; count: number }
  | { status: 'conflict'; conflicts: EditConflict[]; item: string | undefined; keepMine: RowWrite }
  | { status: 'vanished' }

/**
 * What the user saw of the given columns of a row. A BLOB cell is expected by
 * its size: the text its bytes arrived as need not be those bytes again
 * (bytes that are not UTF-8), and the server compares a size as a size.
 */
export function expectedOf(row: Row, columns: Iterable<string>, blobs: Record<string, BlobInfo> = {}): Expected {
  const seen: Expected = {}
  for (const name of columns) {
    const blob = blobs[name]
    if (blob) seen[name] = { blobSize: blob.size }
    else if (Object.prototype.hasOwnProperty.call(row, name)) seen[name] = row[name] ?? null
  }
  return seen
}

/** The row as shown, for a delete: the table's columns only (the listing may add others). */
export function shownRow(columns: ColumnInfo[], row: Row, blobs: Record<string, BlobInfo> = {}): Expected {
  return expectedOf(
    row,
    columns.map((c) => c.name),
    blobs,
  )
}

/**
 * The same write once more, now expecting what the file holds for the
 * columns in conflict: "keep mine" overwrites exactly the values the user
 * was shown and nothing that moved since.
 */
export function rewriteExpecting(write: RowWrite, conflicts: EditConflict[], item?: string): RowWrite {
  const merge = (expected: Expected | undefined): Expected => {
    const next = { ...(expected ?? {}) }
    for (const c of conflicts) next[c.column] = c.now
    return next
  }
  if (write.kind !== 'batch') return { ...write, expected: merge(write.expected) }
  const at = /^(updates|deletes)\[(\d+)\]$/.exec(item ?? '')
  if (!at) return write
  const list = at[1] as 'updates' | 'deletes'
  const index = Number(at[2])
  const batch: RowBatch = { ...write.batch }
  if (list === 'updates' && batch.updates) {
    batch.updates = batch.updates.map((u, i) => (i === index ? { ...u, expected: merge(u.expected) } : u))
  } else if (list === 'deletes' && batch.deletes) {
    batch.deletes = batch.deletes.map((d, i) => (i === index ? { ...d, expected: merge(d.expected) } : d))
  }
  return { kind: 'batch', batch }
}

/** Turns a refusal the user can act on into an outcome; any other error is thrown on. */
export function refusalOutcome(e: unknown, write: RowWrite): WriteOutcome {
  if (e instanceof ApiError && e.code === 'EDIT_CONFLICT') {
    return {
      status: 'conflict',
      conflicts: e.conflicts,
      item: e.item,
      keepMine: rewriteExpecting(write, e.conflicts, e.item),
    }
  }
  if (e instanceof ApiError && e.code === 'ROW_NOT_FOUND') return { status: 'vanished' }
  throw e
}

/** Rows that differ from the row of the same key before (or are new), by position in `after`. */
export function changedRows(before: Row[], after: Row[], keyOf: (row: Row) => RowKey | null): Set<number> {
  const text = (row: Row) => stringifyJson(row)
  const id = (row: Row, index: number) => {
    const key = keyOf(row)
    return key ? stringifyJson(key) : `#${index}`
  }
  const old = new Map(before.map((row, i) => [id(row, i), text(row)]))
  const changed = new Set<number>()
  after.forEach((row, i) => {
    if (old.get(id(row, i)) !== text(row)) changed.add(i)
  })
  return changed
}

import { valueText } from '@/api/json'
import type { BlobInfo, CellValue, ColumnInfo, Row, RowKey } from '@/api/types'
import { fieldKind, isBlobPlaceholder, isEditable, keepLineBreaks, rowKey } from '@/utils/editForm'

// Editing the grid in place: what a typed or pasted text is sent as, which
// cells can take it, and the rows a paste or a clear would change.

const NUMBER_LITERAL = /^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$/

/**
 * The value a text typed into a cell of `column` is sent as: a number for a
 * numeric column when it reads as one (integers beyond 2^53 exact as
 * bigint), true/false for a boolean column when it reads as one, else the
 * text itself, so nothing typed is lost. An empty number is NULL.
 */
export function typedValue(column: ColumnInfo, text: string): CellValue {
  const kind = fieldKind(column.type)
  const trimmed = text.trim()
  if (kind === 'number') {
    if (!trimmed) return null
    if (!NUMBER_LITERAL.test(trimmed)) return text
    if (/^[+-]?\d+$/.test(trimmed) && !Number.isSafeInteger(Number(trimmed))) return BigInt(trimmed)
    return Number(trimmed)
  }
  if (kind === 'bool') {
    const word = trimmed.toLowerCase()
    if (word === 'true' || word === '1') return true
    if (word === 'false' || word === '0') return false
  }
  return text
}

/** The text a cell starts its editor with; null for NULL. */
export function editText(value: Row[string]): string | null {
  if (value === null || value === undefined || isBlobPlaceholder(value)) return null
  return valueText(value)
}

/** A typed text as it is sent: its line breaks as the value had them. */
export function committedValue(column: ColumnInfo, before: Row[string], typed: string): CellValue {
  const original = editText(before)
  return typedValue(column, keepLineBreaks(original, typed))
}

/** Whether sending `after` would leave the cell as it is. */
export function sameValue(before: Row[string], after: CellValue): boolean {
  if (isBlobPlaceholder(before)) return false
  if (before === null || before === undefined || after === null) return (before ?? null) === after
  if (typeof after === 'boolean') return String(before) === (after ? '1' : '0')
  return typeof before === typeof after && valueText(before) === valueText(after)
}

/** Why a cell cannot be edited in place; null when it can. */
export type ReadOnlyReason = 'noKey' | 'key' | 'generated' | 'readOnly' | null

export function readOnlyReason(columns: ColumnInfo[], column: ColumnInfo, row: Row): ReadOnlyReason {
  if (!rowKey(columns, row)) return 'noKey'
  if (column.generated) return 'generated'
  if (!isEditable(column)) return 'readOnly'
  // A key is changed through the row form, which shows what points at it.
  if (column.primaryKey) return 'key'
  return null
}

/** One cell a paste or a clear would change. */
export interface CellChange {
  column: string
  before: Row[string]
  after: CellValue
}

/** One row a paste or a clear would change: its place on the page, its key and its cells. */
export interface RowChange {
  index: number
  key: RowKey
  cells: CellChange[]
}

export interface ChangePlan {
  rows: RowChange[]
  /** Cells left alone: read-only, past the page's last row or column. */
  skipped: number
}

/** The cells of a rectangle on the page, by row index and visible column index. */
export interface CellRange {
  top: number
  left: number
  bottom: number
  right: number
}

/**
 * The changes of pasting `values` (rows of texts) at the range's top left;
 * a single value fills the whole range, as spreadsheets do. Cells that would
 * keep their value are not changed.
 */
export function pastePlan(
  rows: Row[],
  columns: ColumnInfo[],
  visible: ColumnInfo[],
  range: CellRange,
  values: string[][],
  blobAt: (index: number, column: string) => boolean = () => false,
): ChangePlan {
  const single = values.length === 1 && values[0]!.length === 1
  const height = single ? range.bottom - range.top + 1 : values.length
  const width = single ? range.right - range.left + 1 : Math.max(...values.map((v) => v.length))
  // A BLOB changes through its own file controls, never by a pasted text.
  return plan(rows, columns, visible, { top: range.top, left: range.left, height, width }, (r, c, column, before) =>
    blobAt(range.top + r, column.name)
      ? undefined
      : committedValue(column, before, single ? values[0]![0]! : (values[r]?.[c] ?? '')),
  )
}

/** The changes of setting every cell of the range to NULL. */
export function clearPlan(rows: Row[], columns: ColumnInfo[], visible: ColumnInfo[], range: CellRange): ChangePlan {
  const area = { top: range.top, left: range.left, height: range.bottom - range.top + 1 }
  return plan(rows, columns, visible, { ...area, width: range.right - range.left + 1 }, () => null)
}

function plan(
  rows: Row[],
  columns: ColumnInfo[],
  visible: ColumnInfo[],
  area: { top: number; left: number; height: number; width: number },
  valueAt: (r: number, c: number, column: ColumnInfo, before: Row[string]) => CellValue | undefined,
): ChangePlan {
  const out: ChangePlan = { rows: [], skipped: 0 }
  for (let r = 0; r < area.height; r++) {
    const row = rows[area.top + r]
    if (!row) {
      out.skipped += area.width
      continue
    }
    const change: RowChange = { index: area.top + r, key: rowKey(columns, row) ?? {}, cells: [] }
    for (let c = 0; c < area.width; c++) {
      const column = visible[area.left + c]
      if (!column || readOnlyReason(columns, column, row)) {
        out.skipped++
        continue
      }
      const before = row[column.name]
      const after = valueAt(r, c, column, before)
      if (after === undefined) {
        out.skipped++
        continue
      }
      if (!sameValue(before, after)) change.cells.push({ column: column.name, before, after })
    }
    if (change.cells.length) out.rows.push(change)
  }
  return out
}

/** The batch request of a plan: one update per row. */
export function planUpdates(
  plan: ChangePlan,
  blobsOf: (index: number) => Record<string, BlobInfo> | undefined = () => undefined,
): { data: Record<string, CellValue>; filters: RowKey; expected: Record<string, unknown> }[] {
  return plan.rows.map((row) => {
    const blobs = blobsOf(row.index) ?? {}
    return {
      data: Object.fromEntries(row.cells.map((cell) => [cell.column, cell.after])),
      filters: row.key,
      // What the user saw of the cells that change (a BLOB by its size): a value moved since is refused.
      expected: Object.fromEntries(
        row.cells.map((cell) => {
          const blob = blobs[cell.column]
          return [cell.column, blob ? { blobSize: blob.size } : (cell.before ?? null)]
        }),
      ),
    }
  })
}

/** The range's cells as texts for the clipboard: NULL and BLOBs as empty fields. */
export function rangeTexts(
  rows: Row[],
  visible: ColumnInfo[],
  range: CellRange,
  blobAt: (index: number, column: string) => boolean = () => false,
): string[][] {
  const out: string[][] = []
  for (let r = range.top; r <= range.bottom; r++) {
    const row = rows[r]
    if (!row) continue
    const line: string[] = []
    for (let c = range.left; c <= range.right; c++) {
      const name = visible[c]?.name ?? ''
      line.push(blobAt(r, name) ? '' : (editText(row[name]) ?? ''))
    }
    out.push(line)
  }
  return out
}

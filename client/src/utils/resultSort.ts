import type { CellValue } from '@/api/types'

// Sorting a query result in the browser, without running the query again.
// Values compare as SQLite's ORDER BY ranks them: NULL, then numbers by
// value, then text (here by the reader's language), then BLOBs; so NULLs
// come first going up and last going down.

export interface ResultSort {
  column: number
  direction: 'asc' | 'desc'
}

/** A header click: up, then down, then the order the rows came in; another column starts going up. */
export function nextSort(current: ResultSort | null, column: number): ResultSort | null {
  if (current?.column !== column) return { column, direction: 'asc' }
  return current.direction === 'asc' ? { column, direction: 'desc' } : null
}

interface SortKey {
  rank: number
  number: number | bigint
  text: string
}

function keyOf(value: CellValue | undefined, blob: boolean): SortKey {
  if (value === null || value === undefined) return { rank: 0, number: 0, text: '' }
  if (blob) return { rank: 3, number: 0, text: String(value) }
  if (typeof value === 'number' || typeof value === 'bigint') return { rank: 1, number: value, text: '' }
  if (typeof value === 'boolean') return { rank: 1, number: value ? 1 : 0, text: '' }
  return { rank: 2, number: 0, text: value }
}

/** Two numbers by value; integers beyond 2^53 (bigint) exactly against each other. */
export function compareNumbers(a: number | bigint, b: number | bigint): number {
  if (typeof a === 'bigint' && typeof b === 'bigint') return a < b ? -1 : a > b ? 1 : 0
  const x = Number(a)
  const y = Number(b)
  if (x !== y) return x < y ? -1 : 1
  // Equal as doubles: a bigint and a number near 2^63 may still differ.
  if (typeof a === 'bigint' && Number.isInteger(b)) return a < BigInt(b) ? -1 : a > BigInt(b) ? 1 : 0
  if (typeof b === 'bigint' && Number.isInteger(a)) return BigInt(a) < b ? -1 : BigInt(a) > b ? 1 : 0
  return 0
}

/**
 * The positions of `rows` in the order of `sort`; rows that compare equal
 * keep the order they came in. `isBlob` tells the BLOB cells (their bytes
 * arrive as text).
 */
export function sortedOrder(
  rows: readonly (readonly CellValue[])[],
  sort: ResultSort,
  collator: Intl.Collator,
  isBlob: (row: number, column: number) => boolean = () => false,
): number[] {
  const keys = rows.map((row, index) => keyOf(row[sort.column], isBlob(index, sort.column)))
  const sign = sort.direction === 'asc' ? 1 : -1
  const order = rows.map((_, index) => index)
  order.sort((a, b) => {
    const x = keys[a]!
    const y = keys[b]!
    let result = x.rank - y.rank
    if (result === 0 && x.rank === 1) result = compareNumbers(x.number, y.number)
    else if (result === 0 && x.rank >= 2) result = collator.compare(x.text, y.text)
    return result * sign
  })
  return order
}

/** Whether a column reads as numbers: some value and every non-NULL one a number. */
export function isNumberColumn(rows: readonly (readonly CellValue[])[], column: number, sample = 200): boolean {
  let seen = false
  for (const row of rows.slice(0, sample)) {
    const value = row[column]
    if (value === null || value === undefined) continue
    if (typeof value !== 'number' && typeof value !== 'bigint') return false
    seen = true
  }
  return seen
}

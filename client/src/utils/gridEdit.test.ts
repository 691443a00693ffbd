import { describe, expect, it } from 'vitest'
import type { ColumnInfo, Row } from '@/api/types'
import { clearPlan, pastePlan, planUpdates, rangeTexts, sameValue, typedValue } from './gridEdit'

const col = (name: string, type: string, extra: Partial<ColumnInfo> = {}): ColumnInfo => ({
  cid: 0,
  name,
  type,
  notNull: false,
  primaryKey: false,
  writable: true,
  ...extra,
})

const columns = [
  col('id', 'INTEGER', { primaryKey: true }),
  col('name', 'TEXT'),
  col('n', 'INTEGER'),
  col('twice', 'INTEGER', { generated: true }),
]
const rows: Row[] = [
  { id: 1, name: 'a', n: 10, twice: 20 },
  { id: 2, name: 'b', n: null, twice: null },
  { id: 3, name: 'c', n: 30, twice: 60 },
]

describe('editing the grid in place', () => {
  it.each<[string, ColumnInfo, string, unknown]>([
    ['a number', columns[2]!, ' 42 ', 42],
    ['a number beyond 2^53', columns[2]!, '9007199254740993', 9007199254740993n],
    ['an empty number is NULL', columns[2]!, '', null],
    ['a word in a number column stays a word', columns[2]!, 'n/a', 'n/a'],
    ['text as typed', columns[1]!, ' x ', ' x '],
    ['a boolean', col('b', 'BOOLEAN'), 'true', true],
  ])('%s', (_, column, text, value) => {
    expect(typedValue(column, text)).toBe(value)
  })

  it('tells unchanged values apart from changed ones', () => {
    expect(sameValue(10, 10)).toBe(true)
    expect(sameValue('10', 10)).toBe(false) // the storage class changes
    expect(sameValue(null, null)).toBe(true)
    expect(sameValue('', null)).toBe(false)
    expect(sameValue(1, true)).toBe(true)
  })

  it('pastes a 2x3 range at the cursor, leaving read-only and unchanged cells alone', () => {
    const plan = pastePlan(rows, columns, columns, { top: 0, left: 1, bottom: 0, right: 1 }, [
      ['A', '10', '99'],
      ['B', '', '7'],
    ])
    expect(plan.skipped).toBe(2) // the generated column, twice
    expect(planUpdates(plan)).toEqual([
      { data: { name: 'A' }, filters: { id: 1 }, expected: { name: 'a' } },
      { data: { name: 'B' }, filters: { id: 2 }, expected: { name: 'b' } },
    ])
  })

  it('fills a selected range with a single value, and stops at the page end', () => {
    const fill = pastePlan(rows, columns, columns, { top: 1, left: 1, bottom: 2, right: 2 }, [['z']])
    expect(planUpdates(fill)).toEqual([
      { data: { name: 'z', n: 'z' }, filters: { id: 2 }, expected: { name: 'b', n: null } },
      { data: { name: 'z', n: 'z' }, filters: { id: 3 }, expected: { name: 'c', n: 30 } },
    ])
    const past = pastePlan(rows, columns, columns, { top: 2, left: 1, bottom: 2, right: 1 }, [['x'], ['y']])
    expect(past.skipped).toBe(1)
    expect(planUpdates(past)).toEqual([{ data: { name: 'x' }, filters: { id: 3 }, expected: { name: 'c' } }])
  })

  it('never pastes over a BLOB, and clears only what is not NULL yet', () => {
    const blob = pastePlan(rows, columns, columns, { top: 0, left: 1, bottom: 0, right: 1 }, [['x']], () => true)
    expect(blob.rows).toEqual([])
    const cleared = clearPlan(rows, columns, columns, { top: 0, left: 0, bottom: 1, right: 2 })
    expect(planUpdates(cleared)).toEqual([
      { data: { name: null, n: null }, filters: { id: 1 }, expected: { name: 'a', n: 10 } },
      { data: { name: null }, filters: { id: 2 }, expected: { name: 'b' } },
    ])
    expect(cleared.skipped).toBe(2) // the key column of both rows
    // A BLOB is expected by its size: its bytes may not survive the trip as text.
    const blobs = (index: number) => (index === 0 ? { name: { size: 3, type: 'application/octet-stream' } } : undefined)
    expect(planUpdates(cleared, blobs)[0]!.expected).toEqual({ name: { blobSize: 3 }, n: 10 })
  })

  it('copies a range with NULL and BLOBs as empty fields', () => {
    const range = { top: 0, left: 1, bottom: 1, right: 2 }
    expect(rangeTexts(rows, columns, range, (r, c) => r === 0 && c === 'name')).toEqual([
      ['', '10'],
      ['b', ''],
    ])
  })
})

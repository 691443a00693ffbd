import { describe, expect, it } from 'vitest'
import { parseJson } from '@/api/json'
import type { CellValue } from '@/api/types'
import { cellView } from './cell'
import { compareNumbers, isNumberColumn, nextSort, sortedOrder } from './resultSort'

const collator = new Intl.Collator('en')
const BIG = BigInt('9007199254740993')

describe('sorting a query result in the browser', () => {
  it('goes up, down, then back to the order the rows came in; another column starts going up', () => {
    const up = nextSort(null, 2)
    expect(up).toEqual({ column: 2, direction: 'asc' })
    const down = nextSort(up, 2)
    expect(down).toEqual({ column: 2, direction: 'desc' })
    expect(nextSort(down, 2)).toBeNull()
    expect(nextSort(down, 0)).toEqual({ column: 0, direction: 'asc' })
  })

  // Two columns: the sorted one, and the row's place to tell equal values apart.
  const rows: CellValue[][] = [
    [10, 0],
    ['b', 1],
    [null, 2],
    [9, 3],
    ['a', 4],
    [BIG, 5],
    [2.5, 6],
    [9007199254740992, 7],
    [null, 8],
    ['Ä', 9],
    [9, 10],
  ]
  const sorted = (direction: 'asc' | 'desc') =>
    sortedOrder(rows, { column: 0, direction }, collator).map((i) => rows[i]![1])

  it('puts NULLs first, numbers by value, then text by the language, keeping ties in their order', () => {
    expect(sorted('asc')).toEqual([2, 8, 6, 3, 10, 0, 7, 5, 4, 9, 1])
  })

  it('reverses it going down, NULLs last', () => {
    expect(sorted('desc')).toEqual([1, 9, 4, 5, 7, 0, 3, 10, 6, 2, 8])
  })

  it('puts BLOBs after text', () => {
    const cells: CellValue[][] = [['\u0001'], ['z'], [1]]
    expect(sortedOrder(cells, { column: 0, direction: 'asc' }, collator, (row) => row === 0)).toEqual([2, 1, 0])
  })

  it.each([
    [BIG, 9007199254740992, 1],
    [9007199254740992, BIG, -1],
    // The double nearest 2^63 - 1 is 2^63 itself.
    [BigInt('9223372036854775807'), 2 ** 63, -1],
    [BigInt(2 ** 60), 2 ** 60, 0],
    [2.5, 2, 1],
    [-1, BIG, -1],
  ])('compares %s with %s as %i', (a, b, expected) => {
    expect(compareNumbers(a, b)).toBe(expected)
  })

  it('lines a column up as numbers only when every value in it is one', () => {
    const result: CellValue[][] = [
      [1, 'a', null, 1],
      [null, 'b', null, 'x'],
      [BIG, 'c', null, 2],
    ]
    expect([0, 1, 2, 3].map((c) => isNumberColumn(result, c))).toEqual([true, false, false, false])
  })
})

describe('reals in a result', () => {
  it.each([
    ['673.1', '673.1'],
    // More digits than the double needs: still its shortest form.
    ['673.1000000000000227', '673.1'],
    ['0.30000000000000004', '0.30000000000000004'],
    ['1e-7', '1e-7'],
    ['-2.5e+300', '-2.5e+300'],
  ])('%s shows as %s', (written, shown) => {
    // A 16-digit integer in the same answer takes the exact (bigint) reader.
    const [real] = parseJson(`[${written}, 1234567890123456789]`) as CellValue[]
    expect(cellView(real).text).toBe(shown)
  })
})

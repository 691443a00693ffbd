import { describe, expect, it } from 'vitest'
import { binLabel, binValues, dateMs, niceWidth, type Bin, type BinInfo } from './bins'

const binsOf = (result: ReturnType<typeof binValues>) => {
  if ('refused' in result) throw new Error(`refused: ${result.refused}`)
  return result
}
const total = (bins: Bin[]) => bins.reduce((n, b) => n + b[2], 0)

describe('binValues over numbers', () => {
  it('counts 200,000 values of 1 … 2000 in bins of 100, as the server does', () => {
    const values = Array.from({ length: 200_000 }, (_, i) => ((i * 7919) % 2000) + 1)
    const { info, bins } = binsOf(binValues([...values, null, 'seven']))
    expect(total(bins)).toBe(200_000)
    expect(info).toEqual({ type: 'number', width: 100, integers: true, rows: 200_002, nulls: 1, skipped: 1 })
    expect(bins).toHaveLength(21)
    expect(bins[0]).toEqual([0, 100, 9900])
    expect(bins[20]).toEqual([2000, 2100, 100])
  })

  it('puts the largest real on an edge into the last bin, and keeps decimal edges exact', () => {
    const { info, bins } = binsOf(binValues([0.1, 0.2, 0.3, 0.7, 1.0]))
    expect(info.integers).toBe(false)
    // Sturges' 4 bins of 0.225 round to 0.25; 1.0 is on the last edge.
    expect(bins).toEqual([
      [0, 0.25, 2],
      [0.25, 0.5, 1],
      [0.5, 0.75, 1],
      [0.75, 1, 1],
    ])
    // Tenths as written, not 0.30000000000000004.
    expect(binsOf(binValues([0, 0.5, 1], { bins: 10 })).bins.map((b) => b[0])).toEqual([
      0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9,
    ])
  })

  it.each([
    [[5, 5, 5], [[5, 6, 3]]],
    [[2.5], [[2.5, 2.75, 1]]],
    [
      [-3, 3],
      [
        [-4, -2, 1],
        [-2, 0, 0],
        [0, 2, 0],
        [2, 4, 1],
      ],
    ],
  ])('bins %j', (values, expected) => {
    expect(binsOf(binValues(values)).bins).toEqual(expected)
  })

  it('skips infinities and bins the extremes of a double', () => {
    const { info, bins } = binsOf(binValues([-1e308, 1e308, 0.5, Infinity, -Infinity]))
    expect(info.skipped).toBe(2)
    expect(total(bins)).toBe(3)
    expect(bins.every(([from, to]) => Number.isFinite(from) && Number.isFinite(to))).toBe(true)
  })

  it('takes the bins asked for as a target', () => {
    const values = Array.from({ length: 1000 }, (_, i) => i)
    expect(binsOf(binValues(values, { bins: 10 })).bins).toHaveLength(10)
    expect(binsOf(binValues(values, { bins: 100 })).bins).toHaveLength(100)
  })

  it.each([
    [105.26, false, 100],
    [0.3, false, 0.25],
    [0.3, true, 1],
    [2.6, true, 2],
    [7.6, false, 10],
  ])('nice width for %f (whole numbers %s) is %f', (raw, integers, width) => {
    const w = niceWidth(raw, integers)
    expect(w.exponent >= 0 ? w.mantissa * 10 ** w.exponent : w.mantissa / 10 ** -w.exponent).toBe(width)
  })
})

describe('binValues over dates', () => {
  const days = (from: string, count: number, hours = 0) =>
    Array.from({ length: count }, (_, i) =>
      new Date(Date.parse(from) + i * 86_400_000 + hours * 3_600_000).toISOString().replace('T', ' ').slice(0, 19),
    )

  it.each([
    ['day', days('2026-01-01', 40).map((d) => d.slice(0, 10)), '2026-01-01', 40],
    ['month', days('2024-11-20', 500).map((d) => d.slice(0, 10)), '2024-11', 18],
    [
      'hour',
      Array.from({ length: 50 }, (_, i) => `2026-03-14 ${String(i % 24).padStart(2, '0')}:30`),
      '2026-03-14 00:00',
      24,
    ],
    // 126 years: bins of 5 years.
    ['year', ['1901-05-01', '1999-01-01', '2026-01-01'], '1900', 26],
  ])('picks the unit %s for the span', (unit, values, first, count) => {
    const { info, bins } = binsOf(binValues(values))
    expect(info.unit).toBe(unit)
    expect(bins[0]![0]).toBe(first)
    expect(bins).toHaveLength(count)
    expect(total(bins)).toBe(values.length)
  })

  it('reads times without an offset as UTC, as the engine does', () => {
    expect(dateMs('2026-03-14 09:30')).toBe(Date.UTC(2026, 2, 14, 9, 30))
    expect(dateMs('2026-03-14T09:30:00+01:00')).toBe(Date.UTC(2026, 2, 14, 8, 30))
    expect(dateMs('14/03/2026')).toBeNull()
  })

  it('refuses a unit that needs too many bins', () => {
    expect(binValues(['1900-01-01', '2026-01-01'], { unit: 'hour' })).toEqual({ refused: 'tooManyBins' })
  })
})

describe('binValues refuses', () => {
  it.each([[['Oslo', 'Lima', 3]], [['2026-01-01', 'soon', 'later', 4]]])('mostly text: %j', (values) => {
    expect(binValues(values)).toEqual({ refused: 'notNumeric' })
  })
  it('draws nothing, but refuses nothing, for NULLs alone', () => {
    expect(binValues([null, null])).toEqual({
      info: { type: 'number', rows: 2, nulls: 2, skipped: 0 },
      bins: [],
    })
  })
})

describe('binLabel', () => {
  const numbers: BinInfo = { type: 'number', integers: true, rows: 1, nulls: 0, skipped: 0 }
  it.each<[BinInfo, number | string, number | string, string]>([
    [numbers, 0, 100, '0 – 99'],
    [numbers, 7, 8, '7'],
    [{ ...numbers, integers: false }, 0.2, 0.4, '0.2 – 0.4'],
    [{ type: 'date', unit: 'month', step: 1, rows: 1, nulls: 0, skipped: 0 }, '2026-03', '2026-04', '2026-03'],
    [{ type: 'date', unit: 'year', step: 10, rows: 1, nulls: 0, skipped: 0 }, '1990', '2000', '1990 – 1999'],
  ])('%j %s %s → %s', (info, from, to, label) => expect(binLabel(info, from, to)).toBe(label))
})

import { describe, expect, it } from 'vitest'
import { chartModel } from './option'
import { columnKind, fittingSettings, guessChart, type ColumnKind } from './guess'

describe('columnKind', () => {
  it.each([
    ['DATETIME', ['x'], 'time'],
    ['timestamp', [], 'time'],
    ['INTEGER', ['12'], 'number'],
    ['DECIMAL(10,2)', [], 'number'],
    ['TEXT', ['a', 'b'], 'text'],
    [undefined, [1, 2.5, null, 3n], 'number'],
    [undefined, ['2026-01-02', '2026-01-03 10:00:00', null], 'time'],
    [undefined, ['2026-01-02', 'soon'], 'text'],
    [undefined, [1, 'one'], 'text'],
    [undefined, [null, null], 'text'],
  ] as const)('case %#: %s → %s', (type, values, kind) => {
    expect(columnKind(type, values)).toBe(kind)
  })
})

describe('guessChart', () => {
  const cols = ['a', 'b', 'c']
  it.each<[ColumnKind[], object]>([
    [['text', 'time', 'number'], { type: 'line', x: 'b', y: ['c'], agg: 'sum' }],
    [['time', 'text', 'text'], { type: 'line', x: 'a', y: [], agg: 'count' }],
    [['text', 'number', 'number'], { type: 'bar', x: 'a', y: ['b'] }],
    [['number', 'number', 'number'], { type: 'scatter', x: 'a', y: ['b'] }],
    [['number', 'text', 'text'], { type: 'bar', x: 'b', y: ['a'] }],
    [['text', 'text', 'text'], { type: 'bar', x: 'a', y: [], agg: 'count' }],
  ])('%j', (kinds, expected) => {
    expect(guessChart(cols, kinds)).toMatchObject({ ...expected, series: '' })
  })
  it('never adds up a key', () => {
    expect(guessChart(['id', 'day', 'qty'], ['number', 'time', 'number'], ['id'])).toMatchObject({
      x: 'day',
      y: ['qty'],
    })
  })
  it('takes a lone number column as a histogram', () => {
    expect(guessChart(['n'], ['number'])).toMatchObject({ type: 'histogram', x: 'n' })
  })
})

describe('fittingSettings', () => {
  const columns = ['region', 'total']
  it('keeps settings that name the columns at hand and drops a vanished series', () => {
    const kept = { type: 'pie', x: 'region', y: ['total'], series: 'gone', agg: 'sum' }
    expect(fittingSettings(kept, columns)).toEqual({ ...kept, series: '' })
  })
  it.each([
    null,
    'bar',
    { type: 'donut', x: 'region', y: [], agg: 'sum' },
    { type: 'bar', x: 'nope', y: [], agg: 'sum' },
    { type: 'bar', x: 'region', y: ['nope'], agg: 'sum' },
  ])('refuses %j', (value) => expect(fittingSettings(value, columns)).toBeNull())
})

describe('chartModel', () => {
  const colors = { text: '#000', muted: '#333', border: '#ccc', background: '#fff' }
  const words = { count: 'count', others: 'Others', nullValue: 'NULL' }
  const base = { colors, words, kinds: ['text', 'text', 'number'] as ColumnKind[], columns: ['x', 's', 'v'] }
  const rows = [
    ['a', 'p', 1],
    ['b', 'p', 2],
    ['a', 'q', 3],
    ['a', 'p', 4],
    [null, 'q', 5],
  ]

  it('sums duplicate categories and splits by the series column, one value per category', () => {
    const { option, table } = chartModel({
      ...base,
      rows,
      settings: { type: 'bar', x: 'x', y: ['v'], series: 's', agg: 'sum' },
    })
    const series = option.series as { name: string; data: (number | null)[] }[]
    expect((option.xAxis as { data: string[] }).data).toEqual(['a', 'b', 'NULL'])
    expect(series.map((s) => [s.name, s.data])).toEqual([
      ['p', [5, 2, null]],
      ['q', [3, null, 5]],
    ])
    expect(table.head).toEqual(['x', 'p', 'q'])
  })

  it('keeps the largest pie slices and gathers the rest', () => {
    const many = Array.from({ length: 20 }, (_, i) => [`c${i}`, 'p', i + 1])
    const { option } = chartModel({
      ...base,
      rows: many,
      settings: { type: 'pie', x: 'x', y: ['v'], series: '', agg: 'sum' },
    })
    const data = (option.series as { data: { name: string; value: number }[] }[])[0]!.data
    expect(data).toHaveLength(13)
    expect(data[0]).toEqual({ name: 'c19', value: 20 })
    expect(data.at(-1)).toEqual({ name: 'Others', value: 36 })
  })

  it('bins a histogram so that every value lands in one bin', () => {
    const values = Array.from({ length: 100 }, (_, i) => ['x', 'p', i])
    const { option } = chartModel({
      ...base,
      rows: values,
      settings: { type: 'histogram', x: 'v', y: [], series: '', agg: 'count' },
    })
    const counts = (option.series as { data: number[] }[])[0]!.data
    expect(counts).toHaveLength(10)
    expect(counts.reduce((a, b) => a + b, 0)).toBe(100)
  })
})

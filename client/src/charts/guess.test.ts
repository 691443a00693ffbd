import { describe, expect, it } from 'vitest'
import { chartModel, MAX_GROUPS } from './option'
import { columnKind, fittingSettings, guessChart, guessTableChart, isIdLike, type ColumnKind } from './guess'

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
  it('never adds up a key or an id-like column', () => {
    expect(guessChart(['id', 'day', 'qty'], ['number', 'time', 'number'], ['id'])).toMatchObject({
      x: 'day',
      y: ['qty'],
    })
    expect(guessChart(['customer_id', 'name', 'orderId'], ['number', 'text', 'number'])).toMatchObject({
      x: 'name',
      y: [],
      agg: 'count',
    })
  })
  it('takes a lone number column as a histogram', () => {
    expect(guessChart(['n'], ['number'])).toMatchObject({ type: 'histogram', x: 'n' })
  })
})

describe('isIdLike', () => {
  it.each([
    ['id', true],
    ['ID', true],
    ['customer_id', true],
    ['orderId', true],
    ['userID', true],
    ['paid', false],
    ['valid', false],
    ['idea', false],
    ['price', false],
  ])('%s → %s', (name, expected) => expect(isIdLike(name)).toBe(expected))
})

describe('guessTableChart', () => {
  // Sales with a key, a unique name, a repeated region, a date and an amount.
  const columns = ['id', 'name', 'region', 'day', 'amount']
  const kinds: ColumnKind[] = ['number', 'text', 'text', 'time', 'number']
  const sample = Array.from({ length: 50 }, (_, i) => [i + 1, `customer ${i}`, `r${i % 4}`, '2026-01-02', i * 1.5])
  const count = { y: [], series: '', agg: 'count' }

  it.each<[string, readonly (readonly unknown[])[], number[], object]>([
    ['counts rows by the first text column with few values', sample, [0, 1, 2, 3, 4], { type: 'bar', x: 'region' }],
    [
      'takes a histogram of the date when every text column is new on each row',
      sample.map((r) => [r[0], r[1], r[1], r[3], r[4]]),
      [0, 1, 2, 3, 4],
      { type: 'histogram', x: 'day' },
    ],
    ['takes a histogram of a number that is no key', sample, [0, 4], { type: 'histogram', x: 'amount' }],
    ['falls back to bars by a text column of many values', sample, [0, 1], { type: 'bar', x: 'name' }],
    ['counts by the key only when nothing else is there', sample, [0], { type: 'histogram', x: 'id' }],
    ['takes any text column of a table too small to tell', sample.slice(0, 3), [0, 1, 4], { type: 'bar', x: 'name' }],
  ])('%s', (_, rows, pick, expected) => {
    const cols = pick.map((i) => columns[i]!)
    const colKinds = pick.map((i) => kinds[i]!)
    const picked = rows.map((r) => pick.map((i) => r[i] as string | number))
    expect(guessTableChart(cols, colKinds, ['id'], picked)).toEqual({ ...count, ...expected })
  })
})

describe('fittingSettings', () => {
  const columns = ['region', 'total']
  it('keeps settings that name the columns at hand and drops a vanished series', () => {
    const kept = { type: 'pie', x: 'region', y: ['total'], series: 'gone', agg: 'sum' }
    expect(fittingSettings(kept, columns)).toEqual({ ...kept, series: '' })
  })
  it('keeps known bins and units and drops others', () => {
    const base = { type: 'histogram', x: 'total', y: [], series: '', agg: 'count' }
    expect(fittingSettings({ ...base, bins: 20, unit: 'month' }, columns)).toEqual({ ...base, bins: 20, unit: 'month' })
    expect(fittingSettings({ ...base, bins: 7, unit: 'week' }, columns)).toEqual(base)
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
  const words = {
    count: 'count',
    others: 'Others',
    nullValue: 'NULL',
    otherGroups: (n: number) => `Others (${n} groups)`,
    otherSeries: (n: number) => `Others (${n} values)`,
  }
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
    const { option, facts } = chartModel({
      ...base,
      rows: [...values, ['x', 'p', null]],
      settings: { type: 'histogram', x: 'v', y: [], series: '', agg: 'count' },
    })
    const counts = (option.series as { data: number[] }[])[0]!.data
    expect(counts.reduce((a, b) => a + b, 0)).toBe(100)
    expect((option.xAxis as { data: string[] }).data[0]).toBe('0 – 9')
    expect(facts).toEqual({ nulls: 1, skipped: 0 })
  })

  it('folds categories past the cap into one "others" that keeps their sum', () => {
    // 1500 categories, the larger ones last.
    const many = Array.from({ length: 1500 }, (_, i) => [`c${i}`, 'p', i + 1])
    const { option, facts } = chartModel({
      ...base,
      rows: many,
      settings: { type: 'bar', x: 'x', y: ['v'], series: '', agg: 'sum' },
    })
    const categories = (option.xAxis as { data: string[] }).data
    const data = (option.series as { data: number[] }[])[0]!.data
    expect(categories).toHaveLength(MAX_GROUPS)
    expect(categories[0]).toBe('c501')
    expect(categories.at(-1)).toBe('Others (501 groups)')
    expect(data.at(-1)).toBe((501 * 502) / 2)
    expect(data.reduce((a, b) => a + b, 0)).toBe((1500 * 1501) / 2)
    expect(facts.folded).toEqual({ groups: 501, series: 0, rows: 501 })
  })

  it('folds a series of many values, then the categories that no longer fit', () => {
    const rows = Array.from({ length: 3000 }, (_, i) => [`c${i % 100}`, `s${i % 60}`, 1])
    const { option, facts } = chartModel({
      ...base,
      rows,
      settings: { type: 'bar', x: 'x', y: [], series: 's', agg: 'count' },
    })
    const series = option.series as { name: string; data: (number | null)[] }[]
    expect(series).toHaveLength(21)
    expect(series.at(-1)!.name).toBe('Others (40 values)')
    // 1000 / 21 columns: 46 categories and "others".
    expect((option.xAxis as { data: string[] }).data).toHaveLength(47)
    const drawn = series.flatMap((s) => s.data).reduce<number>((a, b) => a + (b ?? 0), 0)
    expect(drawn).toBe(3000)
    // 40 series of 50 rows, and the 54 categories left with 10 rows each in the kept series.
    expect(facts.folded).toEqual({ groups: 54, series: 40, rows: 40 * 50 + 54 * 10 })
  })

  it.each([
    ['no rows', [], { type: 'bar', x: 'x', y: [] }, { key: 'noRows' }],
    ['no rows for a histogram', [], { type: 'histogram', x: 'v', y: [] }, { key: 'noRows' }],
    [
      'a histogram of text',
      [['a', 'p', 1]],
      { type: 'histogram', x: 'x', y: [] },
      { key: 'notNumeric', column: 'x', type: 'histogram' },
    ],
    ['a histogram of NULLs', [['a', 'p', null]], { type: 'histogram', x: 'v', y: [] }, { key: 'allNull', column: 'v' }],
    ['sums of text', [['a', 'p', 1]], { type: 'bar', x: 'x', y: ['s'] }, { key: 'noValues', column: 's' }],
    [
      'a scatter over text',
      [['a', 'p', 1]],
      { type: 'scatter', x: 'x', y: ['v'] },
      { key: 'notNumeric', column: 'x', type: 'scatter' },
    ],
  ])('says why it cannot draw %s', (_, rows, settings, reason) => {
    const model = chartModel({
      ...base,
      rows: rows as (string | number | null)[][],
      settings: { series: '', agg: 'sum', ...settings } as never,
    })
    expect(model.reason).toEqual(reason)
  })
})

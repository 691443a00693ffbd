import type { CellValue } from '@/api/types'
import { binLabel, binValues, type BinInfo } from './bins'
import type { ChartSettings, ColumnKind } from './guess'

/** Colours of the screen's theme, read from its CSS variables. */
export interface ChartColors {
  text: string
  muted: string
  border: string
  background: string
}

/** Words of the screen's language. */
export interface ChartWords {
  count: string
  others: string
  nullValue: string
  /** The name of the values of x (or of the series) drawn together: "Others (12 groups)". */
  otherGroups: (count: number) => string
  otherSeries: (count: number) => string
}

export interface ChartInput {
  columns: readonly string[]
  rows: readonly (readonly CellValue[])[]
  kinds: readonly ColumnKind[]
  settings: ChartSettings
  colors: ChartColors
  words: ChartWords
  /** A histogram binned already (by the server): each row is [from, to, count]. */
  bins?: BinInfo
}

/** Why nothing can be drawn. */
export type ChartReason =
  | { key: 'noRows' }
  | { key: 'allNull'; column: string }
  | { key: 'notNumeric'; column: string; type: ChartSettings['type'] }
  | { key: 'noValues'; column: string }
  | { key: 'tooManyBins' }

/** What the chart leaves out or draws together, for the note under it. */
export interface ChartFacts {
  /** Values of x and of the series drawn together as "others", and the rows in them. */
  folded?: { groups: number; series: number; rows: number }
  /** Histogram rows in no bin: x is NULL, or neither a number nor a date. */
  nulls?: number
  skipped?: number
}

/** The chart as ECharts draws it, the same data as a table for screen readers, or why it cannot be drawn. */
export interface ChartModel {
  option: Record<string, unknown>
  table: { head: string[]; rows: string[][]; more: number }
  reason?: ChartReason
  facts: ChartFacts
}

const TABLE_ROWS = 100
const PIE_SLICES = 12
/** Cells (categories × series) drawn one by one; past it the smallest are folded into "others". */
export const MAX_GROUPS = 1000
/** Series kept when folding; the rest become one "others" series. */
export const MAX_SERIES = 20
// Past this many points a line drops its markers and ECharts' large mode is on.
const MANY_POINTS = 2000

function numberOf(value: CellValue | undefined): number | null {
  if (typeof value === 'number') return Number.isFinite(value) ? value : null
  if (typeof value === 'bigint') return Number(value)
  if (typeof value === 'string' && value.trim() !== '') {
    const n = Number(value)
    return Number.isFinite(n) ? n : null
  }
  return null
}

function timeOf(value: CellValue | undefined): number | null {
  if (typeof value === 'number' || typeof value === 'bigint') return Number(value)
  if (typeof value !== 'string') return null
  const t = Date.parse(value.includes('T') || value.length <= 10 ? value : value.replace(' ', 'T'))
  return Number.isNaN(t) ? null : t
}

function short(n: number): string {
  return Number.isInteger(n) ? String(n) : String(Number(n.toPrecision(4)))
}

/** The series the rows split into: per value of the series column, per y column, or one count. */
function seriesKeys(input: ChartInput, index: (name: string) => number) {
  const { settings, rows, words } = input
  const ys = settings.y.length > 0 ? settings.y : [null]
  const yName = (y: string | null) => y ?? words.count
  if (!settings.series)
    return { keys: ys.map(yName), keyOf: (_row: readonly CellValue[], yi: number) => yName(ys[yi]!) }
  const at = index(settings.series)
  const label = (row: readonly CellValue[]) => (row[at] === null ? words.nullValue : String(row[at]))
  const keys: string[] = []
  const seen = new Set<string>()
  const keyOf = (row: readonly CellValue[], yi: number) =>
    ys.length > 1 ? `${label(row)} · ${yName(ys[yi]!)}` : label(row)
  for (const row of rows) {
    for (let yi = 0; yi < ys.length; yi++) {
      const key = keyOf(row, yi)
      if (!seen.has(key)) {
        seen.add(key)
        keys.push(key)
      }
    }
  }
  return { keys, keyOf }
}

function baseOption(input: ChartInput): Record<string, unknown> {
  const { colors } = input
  return {
    backgroundColor: 'transparent',
    animation: input.rows.length < MANY_POINTS,
    textStyle: { color: colors.text },
    aria: { enabled: true, decal: { show: false } },
    legend: { type: 'scroll', top: 0, textStyle: { color: colors.text }, pageTextStyle: { color: colors.muted } },
    // Axis labels and names are kept inside the chart (long ones shrink the plot, never leave the box).
    grid: { left: 8, right: 16, top: 36, bottom: 8, outerBoundsMode: 'same', outerBoundsContain: 'all' },
  }
}

function axis(colors: ChartColors, extra: Record<string, unknown>): Record<string, unknown> {
  return {
    axisLine: { lineStyle: { color: colors.border } },
    axisLabel: { color: colors.muted, hideOverlap: true },
    splitLine: { lineStyle: { color: colors.border } },
    ...extra,
  }
}

/** The matrix of a category chart: per series key, one value per category, and the rows behind each. */
interface Matrix {
  categories: string[]
  keys: string[]
  values: Map<string, (number | null)[]>
  rows: Map<string, number[]>
}

function addUp(list: (number | null)[], at: number, value: number | null): void {
  if (value !== null) list[at] = (list[at] ?? 0) + value
}

/** The indices of the `keep` largest by `weight`, ties to the first. */
function largest(count: number, weight: (i: number) => number, keep: number): Set<number> {
  const order = Array.from({ length: count }, (_, i) => i).sort((a, b) => weight(b) - weight(a) || a - b)
  return new Set(order.slice(0, keep))
}

const sumOf = (list: readonly (number | null | undefined)[]) => list.reduce<number>((a, b) => a + (b ?? 0), 0)

/**
 * Past MAX_GROUPS cells, the series with the most rows (MAX_SERIES of them)
 * and the categories with the most rows (the largest sums when values are
 * summed) are kept, in their order; the rest are added up into one "others"
 * series and one "others" category, so every row is still drawn.
 */
function fold(m: Matrix, bySum: boolean, words: ChartWords): { matrix: Matrix; folded?: ChartFacts['folded'] } {
  if (m.categories.length * m.keys.length <= MAX_GROUPS) return { matrix: m }
  const n = m.categories.length
  const at = (list: readonly (number | null)[] | readonly number[], i: number) => list[i] ?? null
  let { keys, values, rows } = m
  let foldedRows = 0
  let series = 0
  let otherKey: string | null = null
  if (keys.length > MAX_SERIES) {
    const kept = largest(keys.length, (i) => sumOf(rows.get(keys[i]!)!), MAX_SERIES)
    series = keys.length - MAX_SERIES
    otherKey = words.otherSeries(series)
    const otherValues: (number | null)[] = []
    const otherRows: number[] = []
    keys.forEach((key, k) => {
      if (kept.has(k)) return
      for (let i = 0; i < n; i++) {
        addUp(otherValues, i, at(values.get(key)!, i))
        otherRows[i] = (otherRows[i] ?? 0) + (rows.get(key)![i] ?? 0)
      }
      foldedRows += sumOf(rows.get(key)!)
    })
    const keptKeys = keys.filter((_, k) => kept.has(k))
    values = new Map([...keptKeys.map((k) => [k, values.get(k)!] as const), [otherKey, otherValues] as const])
    rows = new Map([...keptKeys.map((k) => [k, rows.get(k)!] as const), [otherKey, otherRows] as const])
    keys = [...keptKeys, otherKey]
  }
  const keepX = Math.max(1, Math.floor(MAX_GROUPS / keys.length) - 1)
  let categories = m.categories
  let groups = 0
  if (n > keepX) {
    const first = values.get(keys[0]!)!
    const weight = bySum
      ? (i: number) => first[i] ?? -Infinity
      : (i: number) => keys.reduce((sum, k) => sum + (rows.get(k)![i] ?? 0), 0)
    const kept = largest(n, weight, keepX)
    const order = Array.from({ length: n }, (_, i) => i).filter((i) => kept.has(i))
    groups = n - keepX
    categories = [...order.map((i) => m.categories[i]!), words.otherGroups(groups)]
    const foldedValues = new Map<string, (number | null)[]>()
    const foldedCounts = new Map<string, number[]>()
    for (const key of keys) {
      const list = values.get(key)!
      const counts = rows.get(key)!
      let other: number | null = null
      let otherRows = 0
      for (let i = 0; i < n; i++) {
        if (kept.has(i)) continue
        if (list[i] !== null && list[i] !== undefined) other = (other ?? 0) + list[i]!
        otherRows += counts[i] ?? 0
      }
      foldedValues.set(key, [...order.map((i) => at(list, i)), other])
      foldedCounts.set(key, [...order.map((i) => counts[i] ?? 0), otherRows])
      // The others series' rows are counted once, above.
      if (key !== otherKey) foldedRows += otherRows
    }
    values = foldedValues
    rows = foldedCounts
  }
  return { matrix: { categories, keys, values, rows }, folded: { groups, series, rows: foldedRows } }
}

/** Bars, pie slices and lines over text: one value per category and series, duplicates summed. */
function categoryModel(input: ChartInput, index: (name: string) => number): ChartModel {
  const { settings, rows, colors, words } = input
  const xi = index(settings.x)
  const yis = settings.y.map(index)
  const { keys, keyOf } = seriesKeys(input, index)
  const categories: string[] = []
  const position = new Map<string, number>()
  const values = new Map<string, (number | null)[]>(keys.map((k) => [k, []]))
  const counts = new Map<string, number[]>(keys.map((k) => [k, []]))
  for (const row of rows) {
    const category = row[xi] === null ? words.nullValue : String(row[xi])
    let at = position.get(category)
    if (at === undefined) {
      at = categories.length
      position.set(category, at)
      categories.push(category)
    }
    const count = yis.length === 0 ? 1 : yis.length
    for (let yi = 0; yi < count; yi++) {
      const key = keyOf(row, yi)
      const list = counts.get(key)!
      list[at] = (list[at] ?? 0) + 1
      addUp(values.get(key)!, at, yis.length === 0 ? 1 : numberOf(row[yis[yi]!]))
    }
  }
  const { matrix, folded } = fold(
    { categories, keys, values, rows: counts },
    yis.length > 0 && settings.agg !== 'count',
    words,
  )
  const facts: ChartFacts = folded ? { folded } : {}
  const aligned = (key: string) => matrix.categories.map((_, i) => matrix.values.get(key)![i] ?? null)
  const head = [settings.x, ...matrix.keys]
  const tableRows = matrix.categories.slice(0, TABLE_ROWS).map((c, i) => [
    c,
    ...matrix.keys.map((k) => {
      const v = matrix.values.get(k)![i]
      return v === undefined || v === null ? '' : short(v)
    }),
  ])
  const table = { head, rows: tableRows, more: Math.max(0, matrix.categories.length - TABLE_ROWS) }
  const drawn = matrix.keys.some((k) => matrix.values.get(k)!.some((v) => v !== null && v !== undefined))
  if (!drawn) {
    return { option: {}, table, facts, reason: { key: 'noValues', column: settings.y.join(', ') || settings.x } }
  }

  if (settings.type === 'pie') {
    const key = matrix.keys[0] ?? words.count
    const slices = matrix.categories
      .map((name, i) => ({ name, value: matrix.values.get(key)?.[i] ?? 0 }))
      .filter((s) => s.value > 0)
      .sort((a, b) => b.value - a.value)
    const shown = slices.slice(0, PIE_SLICES)
    const rest = slices.slice(PIE_SLICES).reduce((sum, s) => sum + s.value, 0)
    if (rest > 0) shown.push({ name: words.others, value: rest })
    return {
      option: {
        ...baseOption(input),
        tooltip: { trigger: 'item', confine: true },
        series: [
          {
            type: 'pie',
            name: key,
            radius: ['30%', '65%'],
            top: 36,
            data: shown,
            label: { color: colors.text, overflow: 'truncate', width: 90 },
            itemStyle: { borderColor: colors.background, borderWidth: 1 },
          },
        ],
      },
      table,
      facts,
    }
  }
  const many = matrix.categories.length
  const line = settings.type === 'line' || settings.type === 'area'
  return {
    option: {
      ...baseOption(input),
      tooltip: { trigger: 'axis', confine: true },
      xAxis: axis(colors, {
        type: 'category',
        name: settings.x,
        nameLocation: 'middle',
        nameGap: 24,
        nameTextStyle: { color: colors.muted },
        data: matrix.categories,
        // Long names are cut, many are turned and thinned: never drawn over one another.
        axisLabel: {
          color: colors.muted,
          hideOverlap: true,
          interval: 'auto',
          rotate: many > 6 ? 40 : 0,
          width: 120,
          overflow: 'truncate',
        },
      }),
      yAxis: axis(colors, { type: 'value' }),
      dataZoom: many > 60 ? [{ type: 'inside' }] : [],
      series: matrix.keys.map((key) => ({
        type: line ? 'line' : 'bar',
        name: key,
        data: aligned(key),
        // Many bars are drawn as one path, in one frame, each pixel column by its largest.
        large: many > MANY_POINTS,
        progressive: many > MANY_POINTS ? 0 : undefined,
        showSymbol: many <= 200,
        sampling: line ? 'lttb' : many > MANY_POINTS ? 'max' : undefined,
        areaStyle: settings.type === 'area' ? { opacity: 0.25 } : undefined,
        connectNulls: line,
      })),
    },
    table,
    facts,
  }
}

/** Lines and points over a number or time axis: the rows as [x, y] pairs. */
function pointModel(input: ChartInput, index: (name: string) => number): ChartModel {
  const { settings, rows, colors, kinds } = input
  const xi = index(settings.x)
  const time = kinds[xi] === 'time'
  const read = time ? timeOf : numberOf
  const yis = settings.y.map(index)
  const { keys, keyOf } = seriesKeys(input, index)
  const points = new Map<string, [number, number][]>(keys.map((k) => [k, []]))
  let xs = 0
  for (const row of rows) {
    const x = read(row[xi])
    if (x === null) continue
    xs++
    for (let yi = 0; yi < Math.max(1, yis.length); yi++) {
      const y = yis.length === 0 ? 1 : numberOf(row[yis[yi]!])
      if (y !== null) points.get(keyOf(row, yi))!.push([x, y])
    }
  }
  const scatter = settings.type === 'scatter'
  if (!scatter) for (const list of points.values()) list.sort((a, b) => a[0] - b[0])
  const total = [...points.values()].reduce((n, list) => n + list.length, 0)
  const first = points.get(keys[0]!) ?? []
  const format = (x: number) =>
    time
      ? new Date(x)
          .toISOString()
          .replace('T', ' ')
          .replace(/(:00)?\.000Z$/, '')
      : short(x)
  const table = {
    head: [settings.x, keys[0] ?? ''],
    rows: first.slice(0, TABLE_ROWS).map(([x, y]) => [format(x), short(y)]),
    more: Math.max(0, total - Math.min(first.length, TABLE_ROWS)),
  }
  if (total === 0) {
    let reason: ChartReason = { key: 'noValues', column: settings.y.join(', ') }
    if (rows.every((row) => row[xi] === null)) reason = { key: 'allNull', column: settings.x }
    else if (xs === 0) reason = { key: 'notNumeric', column: settings.x, type: settings.type }
    return { option: {}, table, facts: {}, reason }
  }
  return {
    option: {
      ...baseOption(input),
      tooltip: { trigger: scatter ? 'item' : 'axis', confine: true },
      xAxis: axis(colors, {
        type: time ? 'time' : 'value',
        scale: true,
        name: settings.x,
        nameLocation: 'middle',
        nameGap: 24,
        nameTextStyle: { color: colors.muted },
      }),
      yAxis: axis(colors, { type: 'value', scale: true }),
      dataZoom: [{ type: 'inside' }],
      series: keys.map((key) => ({
        type: scatter ? 'scatter' : 'line',
        name: key,
        data: points.get(key),
        large: total > MANY_POINTS,
        largeThreshold: MANY_POINTS,
        // One frame for all points: drawn in pieces, a large chart takes many frames to finish.
        progressive: total > MANY_POINTS ? 0 : undefined,
        symbolSize: total > MANY_POINTS ? 3 : 7,
        showSymbol: total <= 500,
        sampling: scatter ? undefined : 'lttb',
        areaStyle: settings.type === 'area' ? { opacity: 0.25 } : undefined,
      })),
    },
    table,
    facts: {},
  }
}

/**
 * Counts in bins: the server's for a table (input.bins, rows [from, to,
 * count]), or made here of the x values of a query result.
 */
function histogramModel(input: ChartInput, index: (name: string) => number): ChartModel {
  const { settings, rows, colors, words } = input
  let info = input.bins
  let bins: readonly (readonly CellValue[])[] = rows
  const empty = { option: {}, table: { head: [], rows: [], more: 0 } }
  if (!info) {
    const xi = index(settings.x)
    const binned = binValues(
      rows.map((row) => row[xi] ?? null),
      { bins: settings.bins, unit: settings.unit },
    )
    if ('refused' in binned) {
      const reason: ChartReason =
        binned.refused === 'tooManyBins'
          ? { key: 'tooManyBins' }
          : { key: 'notNumeric', column: settings.x, type: 'histogram' }
      return { ...empty, facts: {}, reason }
    }
    info = binned.info
    bins = binned.bins
  }
  const facts: ChartFacts = { nulls: info.nulls, skipped: info.skipped }
  if (info.rows === 0) return { ...empty, facts, reason: { key: 'noRows' } }
  if (bins.length === 0) {
    const reason: ChartReason =
      info.nulls === info.rows ? { key: 'allNull', column: settings.x } : { key: 'noValues', column: settings.x }
    return { ...empty, facts, reason }
  }
  const binInfo = info
  const labels = bins.map((b) => binLabel(binInfo, b[0] as number | string, b[1] as number | string))
  const counts = bins.map((b) => Number(b[2] ?? 0))
  return {
    option: {
      ...baseOption(input),
      legend: { show: false },
      tooltip: { trigger: 'axis', confine: true },
      xAxis: axis(colors, {
        type: 'category',
        name: settings.x,
        nameLocation: 'middle',
        nameGap: 24,
        nameTextStyle: { color: colors.muted },
        data: labels,
        axisLabel: { color: colors.muted, hideOverlap: true, interval: 'auto', rotate: labels.length > 6 ? 40 : 0 },
      }),
      yAxis: axis(colors, { type: 'value' }),
      dataZoom: labels.length > 60 ? [{ type: 'inside' }] : [],
      series: [{ type: 'bar', name: words.count, data: counts, barCategoryGap: '4%' }],
    },
    table: {
      head: [settings.x, words.count],
      rows: labels.slice(0, TABLE_ROWS).map((l, i) => [l, String(counts[i])]),
      more: Math.max(0, labels.length - TABLE_ROWS),
    },
    facts,
  }
}

/** The chart of `input`: what ECharts draws and what a screen reader reads, or why it cannot be drawn. */
export function chartModel(input: ChartInput): ChartModel {
  const index = (name: string) => input.columns.indexOf(name)
  const { settings, kinds } = input
  if (settings.type === 'histogram') return histogramModel(input, index)
  if (input.rows.length === 0) {
    return { option: {}, table: { head: [], rows: [], more: 0 }, facts: {}, reason: { key: 'noRows' } }
  }
  const xKind = kinds[index(settings.x)]
  if (settings.type === 'scatter' || ((settings.type === 'line' || settings.type === 'area') && xKind !== 'text')) {
    return pointModel(input, index)
  }
  return categoryModel(input, index)
}

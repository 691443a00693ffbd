import type { CellValue } from '@/api/types'
import type { ChartSettings, ColumnKind } from './guess'

/** Colours of the screen's theme, read from its CSS variables. */
export interface ChartColors {
  text: string
  muted: string
  border: string
  background: string
}

export interface ChartInput {
  columns: readonly string[]
  rows: readonly (readonly CellValue[])[]
  kinds: readonly ColumnKind[]
  settings: ChartSettings
  colors: ChartColors
  /** Words of the screen's language. */
  words: { count: string; others: string; nullValue: string }
}

/** The chart as ECharts draws it, and the same data as a table for screen readers. */
export interface ChartModel {
  option: Record<string, unknown>
  table: { head: string[]; rows: string[][]; more: number }
}

const TABLE_ROWS = 100
const PIE_SLICES = 12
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

/** Bars, pie slices and lines over text: one value per category and series, duplicates summed. */
function categoryModel(input: ChartInput, index: (name: string) => number): ChartModel {
  const { settings, rows, colors, words } = input
  const xi = index(settings.x)
  const yis = settings.y.map(index)
  const { keys, keyOf } = seriesKeys(input, index)
  const categories: string[] = []
  const position = new Map<string, number>()
  const values = new Map<string, (number | null)[]>(keys.map((k) => [k, []]))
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
      const add = yis.length === 0 ? 1 : numberOf(row[yis[yi]!])
      if (add === null) continue
      const list = values.get(keyOf(row, yi))!
      list[at] = (list[at] ?? 0) + add
    }
  }
  const aligned = (key: string) => categories.map((_, i) => values.get(key)![i] ?? null)
  const head = [settings.x, ...keys]
  const tableRows = categories.slice(0, TABLE_ROWS).map((c, i) => [
    c,
    ...keys.map((k) => {
      const v = values.get(k)![i]
      return v === undefined || v === null ? '' : short(v)
    }),
  ])
  const table = { head, rows: tableRows, more: Math.max(0, categories.length - TABLE_ROWS) }

  if (settings.type === 'pie') {
    const key = keys[0] ?? words.count
    const slices = categories
      .map((name, i) => ({ name, value: values.get(key)?.[i] ?? 0 }))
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
    }
  }
  const many = categories.length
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
        data: categories,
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
      series: keys.map((key) => ({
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
  for (const row of rows) {
    const x = read(row[xi])
    if (x === null) continue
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
    table: {
      head: [settings.x, keys[0] ?? ''],
      rows: first.slice(0, TABLE_ROWS).map(([x, y]) => [format(x), short(y)]),
      more: Math.max(0, total - Math.min(first.length, TABLE_ROWS)),
    },
  }
}

/** Counts of a number column in equal bins; a y column, when given, weighs each row (a group's count). */
function histogramModel(input: ChartInput, index: (name: string) => number): ChartModel {
  const { settings, rows, colors, words } = input
  const xi = index(settings.x)
  const wi = settings.y.length > 0 ? index(settings.y[0]!) : -1
  const values: number[] = []
  const weights: number[] = []
  let min = Infinity
  let max = -Infinity
  for (const row of rows) {
    const v = numberOf(row[xi])
    if (v === null) continue
    const w = wi < 0 ? 1 : (numberOf(row[wi]) ?? 0)
    values.push(v)
    weights.push(w)
    if (v < min) min = v
    if (v > max) max = v
  }
  const total = weights.reduce((a, b) => a + b, 0)
  const bins = Math.max(1, Math.min(50, Math.ceil(Math.sqrt(Math.max(1, total)))))
  const width = max > min ? (max - min) / bins : 1
  const counts = new Array<number>(values.length > 0 ? bins : 0).fill(0)
  values.forEach((v, i) => {
    counts[Math.min(bins - 1, Math.floor((v - min) / width))]! += weights[i]!
  })
  const labels = counts.map((_, i) => `${short(min + i * width)} – ${short(min + (i + 1) * width)}`)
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
        axisLabel: { color: colors.muted, hideOverlap: true, interval: 'auto', rotate: bins > 6 ? 40 : 0 },
      }),
      yAxis: axis(colors, { type: 'value' }),
      series: [{ type: 'bar', name: words.count, data: counts, barCategoryGap: '4%' }],
    },
    table: { head: [settings.x, words.count], rows: labels.map((l, i) => [l, String(counts[i])]), more: 0 },
  }
}

/** The chart of `input`: what ECharts draws and what a screen reader reads. */
export function chartModel(input: ChartInput): ChartModel {
  const index = (name: string) => input.columns.indexOf(name)
  const { settings, kinds } = input
  if (settings.type === 'histogram') return histogramModel(input, index)
  const xKind = kinds[index(settings.x)]
  if (settings.type === 'scatter' || ((settings.type === 'line' || settings.type === 'area') && xKind !== 'text')) {
    return pointModel(input, index)
  }
  return categoryModel(input, index)
}

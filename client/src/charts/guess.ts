import type { CellValue } from '@/api/types'
import { BIN_COUNTS, DATE_UNITS, type DateUnit } from './bins'

export const CHART_TYPES = ['bar', 'line', 'area', 'scatter', 'pie', 'histogram'] as const
export type ChartType = (typeof CHART_TYPES)[number]
export const AGGREGATES = ['count', 'sum', 'avg', 'min', 'max'] as const
export type Aggregate = (typeof AGGREGATES)[number]

/** What a chart needs to know of a column. */
export type ColumnKind = 'number' | 'time' | 'text'

/** The chart's choices, as a saved query keeps them. */
export interface ChartSettings {
  type: ChartType
  x: string
  y: string[]
  series: string
  agg: Aggregate
  /** A histogram's bins of numbers (about so many) or of dates (by this unit); chosen when absent. */
  bins?: number
  unit?: DateUnit
}

const TIME_TYPE = /\b(DATE|TIME|DATETIME|TIMESTAMP)\b/i
const NUMBER_TYPE = /INT|REAL|FLOA|DOUB|NUM|DEC/i
// 2026-12-16, 2026-12-16 09:30, 2026-12-16T09:30:00Z …
const TIME_TEXT = /^\d{4}-\d{2}-\d{2}([ T]\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:?\d{2})?)?$/

/** The kind of a column: from its declared type when it names one, else from its first non-null values. */
export function columnKind(declaredType: string | undefined, values: readonly CellValue[]): ColumnKind {
  if (declaredType && TIME_TYPE.test(declaredType)) return 'time'
  if (declaredType && NUMBER_TYPE.test(declaredType)) return 'number'
  let seen = 0
  let numbers = 0
  let times = 0
  for (const value of values) {
    if (value === null || value === '') continue
    seen++
    if (typeof value === 'number' || typeof value === 'bigint') numbers++
    else if (typeof value === 'string' && TIME_TEXT.test(value)) times++
    if (seen >= 50) break
  }
  if (seen === 0) return 'text'
  if (numbers === seen) return 'number'
  if (times === seen) return 'time'
  return 'text'
}

// A row id or a reference to one: a number to count by, never a value to add up.
const ID_NAME = /^(id|rowid|oid|_rowid_)$|_id$/i
const CAMEL_ID = /[a-z](Id|ID)$/

/** A key of the table or a column named like one ("id", "customer_id", "orderId"). */
export function isIdLike(column: string, keys: readonly string[] = []): boolean {
  return keys.includes(column) || ID_NAME.test(column) || CAMEL_ID.test(column)
}

/**
 * A first chart for a query result's columns of these kinds: a time column →
 * a line over time; text and a number → bars; two numbers → a scatter; text
 * alone → bars of counts. Keys and id-like columns are never taken as values.
 */
export function guessChart(
  columns: readonly string[],
  kinds: readonly ColumnKind[],
  keys: readonly string[] = [],
): ChartSettings {
  const of = (kind: ColumnKind) => columns.filter((_, i) => kinds[i] === kind)
  const numbers = of('number').filter((c) => !isIdLike(c, keys))
  const times = of('time')
  const texts = of('text')
  const first = columns[0] ?? ''
  if (times.length > 0) {
    const y = numbers.slice(0, 1)
    return { type: 'line', x: times[0]!, y, series: '', agg: y.length > 0 ? 'sum' : 'count' }
  }
  if (texts.length > 0 && numbers.length > 0) {
    return { type: 'bar', x: texts[0]!, y: [numbers[0]!], series: '', agg: 'sum' }
  }
  if (numbers.length >= 2) return { type: 'scatter', x: numbers[0]!, y: [numbers[1]!], series: '', agg: 'avg' }
  if (numbers.length === 1 && texts.length === 0) {
    return { type: 'histogram', x: numbers[0]!, y: [], series: '', agg: 'count' }
  }
  return { type: 'bar', x: texts[0] ?? first, y: [], series: '', agg: 'count' }
}

// A column with at most this many values in the sample reads as categories.
const FEW_VALUES = 20

/**
 * A first chart for a table: always a count of rows, never a sum (of a key or
 * anything else). By the first text column with few values in `sample` (rows
 * of the table, one value per column: the page on screen will do), as bars;
 * else a histogram of the first date, then of the first number that is no
 * key; else bars by the first text column (the server folds what does not fit).
 */
export function guessTableChart(
  columns: readonly string[],
  kinds: readonly ColumnKind[],
  keys: readonly string[],
  sample: readonly (readonly CellValue[])[],
): ChartSettings {
  const count = (type: ChartType, x: string): ChartSettings => ({ type, x, y: [], series: '', agg: 'count' })
  const candidates = columns.map((name, i) => ({ name, i, kind: kinds[i] })).filter((c) => !isIdLike(c.name, keys))
  const fewValues = (i: number) => {
    const seen = new Set<string>()
    let present = 0
    for (const row of sample) {
      const value = row[i]
      if (value === null || value === undefined) continue
      present++
      seen.add(String(value))
    }
    // Few values, and repeated: a column of names would be new on every row.
    return present > 0 && seen.size <= FEW_VALUES && (present < 10 || seen.size * 2 <= present)
  }
  const texts = candidates.filter((c) => c.kind === 'text')
  const categories = texts.find((c) => fewValues(c.i))
  if (categories) return count('bar', categories.name)
  const time = candidates.find((c) => c.kind === 'time')
  if (time) return count('histogram', time.name)
  const number = candidates.find((c) => c.kind === 'number')
  if (number) return count('histogram', number.name)
  if (texts[0]) return count('bar', texts[0].name)
  const first = columns[0] ?? ''
  return count(kinds[0] === 'text' ? 'bar' : 'histogram', first)
}

/** Settings as stored (a saved query's), checked against the columns at hand; null when they do not fit. */
export function fittingSettings(value: unknown, columns: readonly string[]): ChartSettings | null {
  if (!value || typeof value !== 'object') return null
  const s = value as Partial<ChartSettings>
  if (!CHART_TYPES.includes(s.type as ChartType) || !AGGREGATES.includes(s.agg as Aggregate)) return null
  if (typeof s.x !== 'string' || !columns.includes(s.x)) return null
  if (!Array.isArray(s.y) || !s.y.every((y) => typeof y === 'string' && columns.includes(y))) return null
  const series = typeof s.series === 'string' && columns.includes(s.series) ? s.series : ''
  const settings: ChartSettings = { type: s.type as ChartType, x: s.x, y: [...s.y], series, agg: s.agg as Aggregate }
  if (BIN_COUNTS.includes(s.bins as never)) settings.bins = s.bins
  if (DATE_UNITS.includes(s.unit as never)) settings.unit = s.unit
  return settings
}

import type { CellValue } from '@/api/types'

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

/**
 * A first chart for columns of these kinds: a time column → a line over
 * time; text and a number → bars; two numbers → a scatter; text alone →
 * bars of counts. Numbers among `keys` (a table's primary key) are never
 * taken as values.
 */
export function guessChart(
  columns: readonly string[],
  kinds: readonly ColumnKind[],
  keys: readonly string[] = [],
): ChartSettings {
  const of = (kind: ColumnKind) => columns.filter((_, i) => kinds[i] === kind)
  // A row id is a number to count by, never a value to add up.
  const numbers = of('number').filter((c) => !keys.includes(c))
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

/** Settings as stored (a saved query's), checked against the columns at hand; null when they do not fit. */
export function fittingSettings(value: unknown, columns: readonly string[]): ChartSettings | null {
  if (!value || typeof value !== 'object') return null
  const s = value as Partial<ChartSettings>
  if (!CHART_TYPES.includes(s.type as ChartType) || !AGGREGATES.includes(s.agg as Aggregate)) return null
  if (typeof s.x !== 'string' || !columns.includes(s.x)) return null
  if (!Array.isArray(s.y) || !s.y.every((y) => typeof y === 'string' && columns.includes(y))) return null
  const series = typeof s.series === 'string' && columns.includes(s.series) ? s.series : ''
  return { type: s.type as ChartType, x: s.x, y: [...s.y], series, agg: s.agg as Aggregate }
}

// A histogram's bins, made as the server makes them for a table (view_chart.cpp),
// here for a query result held in the browser: numbers in equal bins of a
// "nice" width (1, 2, 2.5 or 5 times a power of ten) from Sturges' count,
// dates by the hour, day, month or year. Every value lands in exactly one bin;
// NULLs and values of another kind are counted, never dropped unseen.
import type { CellValue } from '@/api/types'

export const DATE_UNITS = ['hour', 'day', 'month', 'year'] as const
export type DateUnit = (typeof DATE_UNITS)[number]
/** Bin counts offered for numbers, besides the automatic one. */
export const BIN_COUNTS = [10, 20, 50, 100] as const

/** The most bins drawn; a date unit that would need more is refused. */
export const MAX_BINS = 1000

/** How a histogram's bins were made: the server's `bins` member, or binValues'. */
export interface BinInfo {
  type: 'number' | 'date'
  /** Numbers: the width of every bin, and whether every value is whole (a bin [a, b) holds a … b - 1). */
  width?: number
  integers?: boolean
  /** Dates: the unit, and how many of them one bin spans. */
  unit?: DateUnit
  step?: number
  rows: number
  nulls: number
  skipped: number
}

/** Per bin: its start, its end, then the rows in it. */
export type Bin = [number | string, number | string, number]

export type Binned = { info: BinInfo; bins: Bin[] } | { refused: 'notNumeric' | 'tooManyBins' }

const DAY_MS = 86_400_000
const HOUR_MS = 3_600_000
const DATE_TEXT = /^\d{4}-\d{2}-\d{2}/
const HAS_OFFSET = /(Z|[+-]\d{2}:?\d{2})$/i

/** Milliseconds since 1970 of a date text as the engine reads it (UTC unless it names an offset); null otherwise. */
export function dateMs(text: string): number | null {
  if (!DATE_TEXT.test(text)) return null
  let iso = text.length > 10 ? text.slice(0, 10) + 'T' + text.slice(11) : text
  if (text.length > 10 && !HAS_OFFSET.test(iso)) iso += 'Z'
  const ms = Date.parse(iso)
  return Number.isNaN(ms) ? null : ms
}

function numberOf(value: CellValue): number | null {
  if (typeof value === 'number') return Number.isFinite(value) ? value : null
  if (typeof value === 'bigint') return Number(value)
  return null
}

/** A width of mantissa × 10^exponent, kept so that edges come out as the decimals they are. */
interface NiceWidth {
  mantissa: number
  exponent: number
}

const widthOf = (w: NiceWidth) => (w.exponent >= 0 ? w.mantissa * 10 ** w.exponent : w.mantissa / 10 ** -w.exponent)
const edgeOf = (w: NiceWidth, index: number) =>
  w.exponent >= 0 ? index * w.mantissa * 10 ** w.exponent : (index * w.mantissa) / 10 ** -w.exponent
const integral = (w: NiceWidth) => w.exponent > 0 || (w.exponent === 0 && w.mantissa !== 2.5)

/** The nice width nearest to `raw` on a log scale; at least 1 for whole numbers. */
export function niceWidth(raw: number, integers: boolean): NiceWidth {
  const one = { mantissa: 1, exponent: 0 }
  if (!(raw > 0) || !Number.isFinite(raw)) return one
  const exponent = Math.floor(Math.log10(raw))
  let best = one
  let bestDistance = Infinity
  for (const mantissa of [1, 2, 2.5, 5, 10]) {
    const candidate = mantissa === 10 ? { mantissa: 1, exponent: exponent + 1 } : { mantissa, exponent }
    if (integers && !integral(candidate)) continue
    const distance = Math.abs(Math.log(widthOf(candidate) / raw))
    if (distance < bestDistance) {
      bestDistance = distance
      best = candidate
    }
  }
  return integers && widthOf(best) < 1 ? one : best
}

/** Sturges' rule, capped: the bins grow with the logarithm of the count. */
export function sturges(count: number): number {
  return Math.min(50, Math.max(1, Math.ceil(Math.log2(Math.max(1, count))) + 1))
}

function numberBins(numbers: number[], reals: boolean, asked: number | undefined, info: BinInfo): Bin[] {
  let min = Infinity
  let max = -Infinity
  for (const v of numbers) {
    if (v < min) min = v
    if (v > max) max = v
  }
  const integers = !reals
  const target = asked ?? sturges(numbers.length)
  let width: NiceWidth = { mantissa: 1, exponent: 0 }
  if (max > min) width = niceWidth(max / target - min / target, integers)
  else if (!integers && min !== 0) width = niceWidth(Math.abs(min) / 10, false)
  const w = widthOf(width)
  const start = Math.floor(min / w)
  // Whole numbers keep half-open bins; otherwise a largest value on an edge
  // goes to the bin below it.
  const top = max / w - start
  let last = Math.trunc(top)
  if (!integers && top >= 1 && top === Math.trunc(top)) last--
  last = Math.min(Math.max(last, 0), MAX_BINS - 1)
  const counts = new Array<number>(last + 1).fill(0)
  for (const v of numbers) counts[Math.max(0, Math.min(Math.trunc(v / w - start), last))]!++
  Object.assign(info, { type: 'number', width: w, integers })
  return counts.map((n, i) => [edgeOf(width, start + i), edgeOf(width, start + i + 1), n])
}

const pad = (n: number, size: number) => String(n).padStart(size, '0')

/** The text of bin `n` of `unit` (counted as the server counts it): "2026", "2026-03", "2026-03-14", "2026-03-14 09:00". */
function dateLabel(unit: DateUnit, n: number): string {
  if (unit === 'year') return pad(n, 4)
  if (unit === 'month') return `${pad(Math.floor(n / 12), 4)}-${pad((n % 12) + 1, 2)}`
  const iso = new Date(n * (unit === 'hour' ? HOUR_MS : DAY_MS)).toISOString()
  return unit === 'hour' ? `${iso.slice(0, 10)} ${iso.slice(11, 13)}:00` : iso.slice(0, 10)
}

function ordinal(unit: DateUnit, ms: number, step: number): number {
  if (unit === 'hour') return Math.floor(ms / HOUR_MS)
  if (unit === 'day') return Math.floor(ms / DAY_MS)
  const at = new Date(ms)
  if (unit === 'month') return at.getUTCFullYear() * 12 + at.getUTCMonth()
  return Math.floor(at.getUTCFullYear() / step)
}

function dateBins(times: number[], asked: DateUnit | undefined, info: BinInfo): Bin[] | null {
  let min = Infinity
  let max = -Infinity
  let timed = false
  for (const t of times) {
    if (t < min) min = t
    if (t > max) max = t
    if (t % DAY_MS !== 0) timed = true
  }
  const span = (unit: DateUnit) => ordinal(unit, max, 1) - ordinal(unit, min, 1) + 1
  let unit = asked
  let step = 1
  if (!unit) {
    // The finest unit that still draws as a histogram, not as a comb.
    if (timed && span('hour') <= 72) unit = 'hour'
    else if (span('day') <= 92) unit = 'day'
    else if (span('month') <= 72) unit = 'month'
    else {
      unit = 'year'
      const first = new Date(min).getUTCFullYear()
      const last = new Date(max).getUTCFullYear()
      for (const nice of [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000]) {
        step = nice
        if (Math.floor(last / nice) - Math.floor(first / nice) + 1 <= 60) break
      }
    }
  } else if (span(unit) > MAX_BINS) {
    return null
  }
  const u = unit
  const first = ordinal(u, min, step)
  const counts = new Array<number>(ordinal(u, max, step) - first + 1).fill(0)
  for (const t of times) counts[ordinal(u, t, step) - first]!++
  Object.assign(info, { type: 'date', unit: u, step })
  return counts.map((n, i) => [dateLabel(u, (first + i) * step), dateLabel(u, (first + i + 1) * step), n])
}

/**
 * The bins of `values` (one column of a result): numbers when at least half
 * the values are numbers, dates when at least half are date texts, refused
 * otherwise ("notNumeric"), or when the unit asked for needs more than
 * MAX_BINS bins ("tooManyBins").
 */
export function binValues(values: readonly CellValue[], asked: { bins?: number; unit?: DateUnit } = {}): Binned {
  const numbers: number[] = []
  const times: number[] = []
  let nulls = 0
  let reals = false
  // Infinities are numbers no bin holds: they count as numbers, and as skipped.
  let infinite = 0
  for (const value of values) {
    if (value === null) {
      nulls++
      continue
    }
    const n = numberOf(value)
    if (n !== null) {
      numbers.push(n)
      if (typeof value === 'number' && !Number.isInteger(value)) reals = true
      continue
    }
    if (typeof value === 'number' && !Number.isNaN(value)) {
      infinite++
      continue
    }
    const t = typeof value === 'string' ? dateMs(value) : null
    if (t !== null) times.push(t)
  }
  const present = values.length - nulls
  const info: BinInfo = { type: 'number', rows: values.length, nulls, skipped: 0 }
  const stored = numbers.length + infinite
  if (stored > 0 && stored * 2 >= present && stored >= times.length) {
    info.skipped = present - numbers.length
    return { info, bins: numbers.length > 0 ? numberBins(numbers, reals, asked.bins, info) : [] }
  }
  if (times.length > 0 && times.length * 2 >= present) {
    info.skipped = present - times.length
    const bins = dateBins(times, asked.unit, info)
    return bins ? { info, bins } : { refused: 'tooManyBins' }
  }
  if (present === 0) return { info, bins: [] }
  return { refused: 'notNumeric' }
}

/** A bin's name on the axis: "0 – 99" for whole numbers, "2.5 – 5" otherwise, the date of its start for dates. */
export function binLabel(info: BinInfo, from: number | string, to: number | string): string {
  if (info.type === 'date') {
    if ((info.step ?? 1) > 1 && typeof to === 'string') return `${from} – ${Number(to) - 1}`
    return String(from)
  }
  const a = Number(from)
  const b = Number(to)
  if (info.integers && Number.isInteger(a) && Number.isInteger(b)) return b - a === 1 ? String(a) : `${a} – ${b - 1}`
  return `${short(a)} – ${short(b)}`
}

function short(n: number): string {
  return Number.isInteger(n) ? String(n) : String(Number(n.toPrecision(6)))
}

// Dates and date-times as a file stores them in text, and the browser's
// pickers: a picker shows what it can of a stored text, and what it gives
// back is written in the form the column already uses, so that an edit
// changes the value and nothing of its spelling.

/** The spelling of a stored date: a day alone, or a day and a time joined by a space or a "T". */
export interface DateForm {
  time: boolean
  separator: ' ' | 'T'
  seconds: boolean
}

export const ISO_DATE: DateForm = { time: false, separator: ' ', seconds: false }
export const ISO_DATE_TIME: DateForm = { time: true, separator: ' ', seconds: true }

const STORED = /^(\d{4})-(\d{2})-(\d{2})(?:([ T])(\d{2}):(\d{2})(?::(\d{2}))?)?$/
const PICKED = /^(\d{4})-(\d{2})-(\d{2})(?:T(\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?)?$/

interface Parts {
  day: string
  hour?: string
  minute?: string
  second?: string
}

function validDay(year: string, month: string, day: string): boolean {
  const y = Number(year)
  const m = Number(month)
  const d = Number(day)
  if (m < 1 || m > 12 || d < 1) return false
  // Day 0 of the next month is the last day of this one.
  return d <= new Date(Date.UTC(y, m, 0)).getUTCDate()
}

function validTime(hour?: string, minute?: string, second?: string): boolean {
  if (hour === undefined) return true
  return Number(hour) < 24 && Number(minute) < 60 && (second === undefined || Number(second) < 60)
}

function partsOf(match: RegExpExecArray, timeAt: number): Parts | null {
  const [, year, month, day] = match
  const [hour, minute, second] = [match[timeAt], match[timeAt + 1], match[timeAt + 2]]
  if (!validDay(year!, month!, day!) || !validTime(hour, minute, second)) return null
  return { day: `${year}-${month}-${day}`, hour, minute, second }
}

/**
 * The form of a stored text a picker can show: YYYY-MM-DD, or that with a
 * time HH:MM or HH:MM:SS after a space or a "T". Null for anything else
 * (a number, a zone, a fraction of a second, an impossible day).
 */
export function dateFormOf(text: string): DateForm | null {
  const match = STORED.exec(text)
  if (!match) return null
  const parts = partsOf(match, 5)
  if (!parts) return null
  if (parts.hour === undefined) return ISO_DATE
  return { time: true, separator: match[4] === 'T' ? 'T' : ' ', seconds: parts.second !== undefined }
}

/** The value a picker of `form` shows for a stored text; "" when it cannot show it. */
export function pickerValue(text: string | null, form: DateForm): string {
  if (text === null) return ''
  const match = STORED.exec(text)
  const parts = match ? partsOf(match, 5) : null
  if (!parts) return ''
  if (!form.time) return parts.hour === undefined ? parts.day : ''
  const time = `${parts.hour ?? '00'}:${parts.minute ?? '00'}`
  return `${parts.day}T${time}${form.seconds ? `:${parts.second ?? '00'}` : ''}`
}

/**
 * A picker's value (YYYY-MM-DD, or YYYY-MM-DDTHH:MM with seconds when not
 * zero) as text of `form`; null when the picker was cleared or gave nothing
 * it can read.
 */
export function storedText(picked: string, form: DateForm): string | null {
  const match = PICKED.exec(picked.trim())
  const parts = match ? partsOf(match, 4) : null
  if (!parts) return null
  if (!form.time) return parts.day
  const time = `${parts.hour ?? '00'}:${parts.minute ?? '00'}`
  return `${parts.day}${form.separator}${time}${form.seconds ? `:${parts.second ?? '00'}` : ''}`
}

/** The date kind a declared type asks for: a day, a day and time, or none. */
export function declaredDateForm(declaredType: string | undefined): DateForm | null {
  const base = (declaredType ?? '').trim().toUpperCase()
  if (/^DATE\b/.test(base)) return ISO_DATE
  if (/^(DATETIME|TIMESTAMP)\b/.test(base)) return ISO_DATE_TIME
  return null
}

/**
 * The form a new value of a date column is written in: that of the first
 * of the column's other values a picker can show, else the ISO form its
 * declared type asks for.
 */
export function columnDateForm(declared: DateForm, others: Iterable<unknown>): DateForm {
  for (const value of others) {
    if (typeof value !== 'string') continue
    const form = dateFormOf(value)
    if (form) return form
  }
  return declared
}

/** A moment (the browser's local time) as text of `form`. */
export function dateTextOf(moment: Date, form: DateForm): string {
  const pad = (n: number) => String(n).padStart(2, '0')
  const day = `${moment.getFullYear()}-${pad(moment.getMonth() + 1)}-${pad(moment.getDate())}`
  const time = `${pad(moment.getHours())}:${pad(moment.getMinutes())}:${pad(moment.getSeconds())}`
  return storedText(`${day}T${time}`, form) ?? day
}

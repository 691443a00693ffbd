import { valueText } from '@/api/json'
import type { Row } from '@/api/types'
import { equalsText } from '@/utils/filterSyntax'

/**
 * How the row detail shows one value: NULL, pretty-printed JSON, a date-time
 * with its local time, a block of long or multi-line text, or a short text.
 */
export interface Shown {
  kind: 'null' | 'json' | 'date' | 'block' | 'text'
  text: string
  /** The local time of a date-time; "" otherwise. */
  local: string
}

// Text longer than this, or of several lines, is shown as a block.
const SHORT_TEXT = 80

function plain(text: string): Shown {
  return { kind: text.length > SHORT_TEXT || text.includes('\n') ? 'block' : 'text', text, local: '' }
}

// A date, or a date and time as SQLite and RFC 3339 write them.
const DATE_TIME = /^\d{4}-\d{2}-\d{2}([ T]\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:?\d{2})?)?$/

/** Text of JSON objects and arrays pretty-printed, date-times also in local time, anything else as text. */
export function showValue(value: Row[string] | undefined, locale: string): Shown {
  if (value === null || value === undefined) return { kind: 'null', text: 'NULL', local: '' }
  const text = valueText(value)
  if (typeof value !== 'string') return plain(text)
  const trimmed = text.trim()
  if (/^[[{]/.test(trimmed)) {
    try {
      return { kind: 'json', text: JSON.stringify(JSON.parse(trimmed), null, 2), local: '' }
    } catch {
      return plain(text)
    }
  }
  if (DATE_TIME.test(trimmed)) {
    // Without an offset SQLite's date-times are UTC.
    const hasZone = /(Z|[+-]\d{2}:?\d{2})$/.test(trimmed) && trimmed.length > 10
    const at = new Date(hasZone ? trimmed : `${trimmed.replace(' ', 'T')}${trimmed.length > 10 ? 'Z' : ''}`)
    if (!Number.isNaN(at.getTime())) {
      const local = trimmed.length > 10 ? at.toLocaleString(locale) : at.toLocaleDateString(locale, { timeZone: 'UTC' })
      return { kind: 'date', text, local }
    }
  }
  return plain(text)
}

/**
 * The filter fields that find the rows of `columns` equal to the row's
 * values of `from`, position by position ("f.<column>" = "=<value>"); null
 * when one of those values is NULL (such a key points at nothing).
 */
export function keyFilter(row: Row, from: string[], columns: string[]): Record<string, string> | null {
  const query: Record<string, string> = {}
  for (let i = 0; i < from.length; i += 1) {
    const value = row[from[i]!]
    const column = columns[i]
    if (value === null || value === undefined || column === undefined) return null
    query[`f.${column}`] = equalsText(value)
  }
  return query
}

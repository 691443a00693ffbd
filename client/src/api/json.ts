import { parse, stringify } from 'lossless-json'

// The server writes 64-bit integers with all their digits. JSON.parse would
// round those beyond 2^53, so answers are parsed with a number hook that keeps
// such integers as bigint; every other number stays a plain number. Request
// bodies go through the matching stringify, which writes a bigint back as a
// bare integer literal with the same digits.

const INTEGER = /^-?\d+$/

function parseNumber(text: string): number | bigint {
  if (INTEGER.test(text)) {
    const value = Number(text)
    if (!Number.isSafeInteger(value)) return BigInt(text)
    return value
  }
  return Number(text)
}

// Sixteen digits in a row may be an integer beyond 2^53; without any, every
// integer in the text is exact as a plain number and the engine's own parser
// (many times faster on large results) reads the same values.
const LONG_DIGITS = /\d{16}/

export function parseJson(text: string): unknown {
  if (!LONG_DIGITS.test(text)) return JSON.parse(text)
  return parse(text, null, parseNumber)
}

export function stringifyJson(value: unknown): string {
  const text = stringify(value)
  if (text === undefined) throw new TypeError('value cannot be written as JSON')
  return text
}

/** A cell value as plain text: exact digits for big integers, "" for null. */
export function valueText(value: unknown): string {
  if (value === null || value === undefined) return ''
  if (typeof value === 'object') return stringifyJson(value)
  return String(value)
}

import { valueText } from '@/api/json'

/**
 * Filter field texts. A plain text looks for rows whose column contains it
 * and goes to the server as a "contains" condition; a text written with an
 * operator goes as a field filter, which the server reads:
 * =v <>v >v >=v <v <=v, a~b (between), IS NULL, IS NOT NULL, /re/ or /re/i,
 * and \text for text that would otherwise read as an operator.
 */
export function usesOperator(text: string): boolean {
  const t = text.trim()
  if (!t) return false
  if (/^(\\|=|<|>)/.test(t)) return !/^(<|>|<=|>=|<>)$/.test(t)
  if (/^is\s+(not\s+)?null$/i.test(t)) return true
  if (t.length >= 2 && t.startsWith('/') && ((t.endsWith('/i') && t.length >= 3) || t.endsWith('/'))) return true
  const tilde = t.indexOf('~')
  return tilde > 0 && t.slice(0, tilde).trim() !== '' && t.slice(tilde + 1).trim() !== ''
}

/** The field text that keeps exactly the rows whose column holds `value`. */
export function equalsText(value: unknown): string {
  return value === null || value === undefined ? 'IS NULL' : `=${valueText(value)}`
}

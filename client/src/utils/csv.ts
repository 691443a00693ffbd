import type { CellValue } from '@/api/types'
import { valueText } from '@/api/json'

function csvField(value: CellValue | undefined): string {
  const text = valueText(value)
  return /[",\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text
}

/**
 * A query result as CSV text: the header line, then one line per row, joined
 * by line feeds with none after the last. Big integers keep their digits.
 */
export function resultToCsv(columns: string[], rows: CellValue[][]): string {
  const lines = [columns.map(csvField).join(',')]
  for (const row of rows) lines.push(columns.map((_, i) => csvField(row[i])).join(','))
  return lines.join('\n')
}

/** Splits CSV text at its first line feed into the header and the data lines. */
export function splitCsv(text: string): { header: string; body: string } {
  const cut = text.indexOf('\n')
  return cut < 0 ? { header: text, body: '' } : { header: text.slice(0, cut), body: text.slice(cut + 1) }
}

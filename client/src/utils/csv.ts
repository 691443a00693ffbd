import type { CellValue } from '@/api/types'
import { valueText } from '@/api/json'
import { formatFileSize } from '@/utils/files'

function csvField(value: CellValue | undefined): string {
  const text = valueText(value)
  return /[",\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text
}

/**
 * A query result as CSV text: the header line, then one line per row, joined
 * by line feeds with none after the last. Big integers keep their digits. A
 * BLOB cell (`blobs`: sizes by "row:column") is written as its size, as the
 * grid shows it: its bytes reached the client as text, not as bytes, and a
 * clipboard holding them would paste something else.
 */
export function resultToCsv(columns: string[], rows: CellValue[][], blobs?: ReadonlyMap<string, number>): string {
  const lines = [columns.map(csvField).join(',')]
  rows.forEach((row, r) => {
    lines.push(
      columns
        .map((_, c) => {
          const size = blobs?.get(`${r}:${c}`)
          return size === undefined ? csvField(row[c]) : `BLOB ${formatFileSize(size)}`
        })
        .join(','),
    )
  })
  return lines.join('\n')
}

/** Splits CSV text at its first line feed into the header and the data lines. */
export function splitCsv(text: string): { header: string; body: string } {
  const cut = text.indexOf('\n')
  return cut < 0 ? { header: text, body: '' } : { header: text.slice(0, cut), body: text.slice(cut + 1) }
}

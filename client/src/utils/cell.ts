import { valueText } from '@/api/json'
import { formatFileSize } from '@/utils/files'

/** Text longer than this is cut in a grid cell; the whole value shows on demand. */
export const CELL_TEXT_LIMIT = 200

export type CellKind = 'null' | 'blob' | 'text' | 'number'

export interface CellView {
  kind: CellKind
  /** What the cell shows. */
  text: string
  /** The text was cut (or holds line breaks): the whole value is worth a look. */
  truncated: boolean
}

/**
 * How a grid shows a value: NULL apart from empty text, integers with all
 * their digits (bigint), long or multi-line text cut to one short line, and a
 * blob by its size (given as `blobSize`, since its bytes arrive as text).
 */
export function cellView(value: unknown, blobSize?: number): CellView {
  if (value === null || value === undefined) return { kind: 'null', text: 'NULL', truncated: false }
  // The listing's stand-in for a BLOB too big to send inline: {"blobSize": N}.
  if (typeof value === 'object' && 'blobSize' in value) blobSize = Number((value as { blobSize: unknown }).blobSize)
  if (blobSize !== undefined) return { kind: 'blob', text: `BLOB ${formatFileSize(blobSize)}`, truncated: false }
  const text = valueText(value)
  if (typeof value === 'number' || typeof value === 'bigint') return { kind: 'number', text, truncated: false }
  const newline = text.search(/[\r\n]/)
  const cut = Math.min(newline === -1 ? text.length : newline, CELL_TEXT_LIMIT)
  if (cut < text.length) return { kind: 'text', text: `${text.slice(0, cut)}…`, truncated: true }
  return { kind: 'text', text, truncated: false }
}

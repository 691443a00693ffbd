import type { CompareSummary } from '@/api'

type Translate = (key: string, values?: Record<string, unknown>, plural?: number) => string

/**
 * What putting a kept copy back does to the file as it is now, table by
 * table: the open file is the left side of the comparison, the copy the right.
 */
export function restoreLines(summary: CompareSummary, t: Translate): string[] {
  if (summary.same) return [t('history.restoreSame')]
  const lines: string[] = []
  for (const s of summary.schema) {
    // "added" on the copy's side: it comes back; "removed": it goes.
    const what = s.change === 'added' ? 'restoreBack' : s.change === 'removed' ? 'restoreGone' : 'restoreChanged'
    lines.push(t(`history.${what}`, { type: t(`history.objects.${s.type}`), name: s.name }))
  }
  for (const table of summary.tables) {
    const parts: string[] = []
    const gone = Number(table.onlyLeft)
    const back = Number(table.onlyRight)
    const changed = Number(table.changed)
    if (gone > 0) parts.push(t('history.rowsGone', { count: gone }, gone))
    if (back > 0) parts.push(t('history.rowsBack', { count: back }, back))
    if (changed > 0) parts.push(t('history.rowsChanged', { count: changed }, changed))
    if (parts.length > 0) lines.push(`${table.name}: ${parts.join(', ')}`)
  }
  return lines
}

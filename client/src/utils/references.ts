import { tablesApi } from '@/api'
import type { ForeignKey, Row } from '@/api/types'
import { equalsText } from '@/utils/filterSyntax'

/**
 * How many rows of other tables (or the same) point at `row` of `table`,
 * per foreign key, in one request: the row's values of the columns the keys
 * point at go along (a NULL among them counts its keys 0).
 */
export async function countReferences(
  dbId: string,
  table: string,
  keys: ForeignKey[],
  row: Row,
): Promise<{ key: ForeignKey; count: number }[]> {
  if (keys.length === 0) return []
  const params = new URLSearchParams()
  for (const column of new Set(keys.flatMap((key) => key.refColumns))) {
    const value = row[column]
    if (value !== null && value !== undefined) params.set(`v.${column}`, equalsText(value))
  }
  const answer = await tablesApi.references(dbId, table, params)
  return answer.referencedBy.map(({ count, ...key }) => ({ key, count: Number(count) }))
}

/** The same, with the keys pointing at `table` looked up first. */
export async function referencesOf(
  dbId: string,
  table: string,
  row: Row,
): Promise<{ key: ForeignKey; count: number }[]> {
  const links = await tablesApi.links(dbId, table)
  return countReferences(dbId, table, links.referencedBy, row)
}

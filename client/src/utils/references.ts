import { tablesApi } from '@/api'
import type { ForeignKey, Row } from '@/api/types'
import { keyFilter } from '@/utils/rowDetail'

/** How many rows of `key.table` point at `row` through the foreign key `key` (0 when its key holds a NULL). */
export async function countReferences(dbId: string, key: ForeignKey, row: Row): Promise<number> {
  const fields = keyFilter(row, key.refColumns, key.columns)
  if (!fields) return 0
  const page = await tablesApi.rows(dbId, key.table, {
    page: 1,
    pageSize: 1,
    sort: [],
    filters: [],
    fields: Object.fromEntries(Object.entries(fields).map(([k, v]) => [k.slice(2), v])),
  })
  return Number(page.total)
}

/** The rows of other tables (or the same) that point at `row` of `table`, counted by foreign key. */
export async function referencesOf(
  dbId: string,
  table: string,
  row: Row,
): Promise<{ key: ForeignKey; count: number }[]> {
  const links = await tablesApi.links(dbId, table)
  return Promise.all(links.referencedBy.map(async (key) => ({ key, count: await countReferences(dbId, key, row) })))
}

import type { LocationQuery, LocationQueryRaw } from 'vue-router'
import { signedColumn } from '@/api'
import type { SortKey } from '@/api/types'

/** What a table screen shows, as it is kept in the address. */
export interface ViewState {
  /** Filter field texts by column, as typed. */
  filters: Record<string, string>
  search: string
  /** First key first. */
  sort: SortKey[]
  page: number
  pageSize: number
}

export const DEFAULT_PAGE_SIZE = 50

const first = (value: LocationQuery[string] | undefined): string | null =>
  Array.isArray(value) ? (value[0] ?? null) : (value ?? null)

/**
 * The address form: f.<column>=<text>, q=<text>, one sort=<column> or
 * -<column> (descending; "+" before a column name that starts with "-" or
 * "+") per sort key in order, page and size, each left out at its default.
 */
export function viewToQuery(view: ViewState): LocationQueryRaw {
  const query: LocationQueryRaw = {}
  for (const [column, text] of Object.entries(view.filters)) if (text.trim()) query[`f.${column}`] = text.trim()
  if (view.search) query.q = view.search
  if (view.sort.length === 1) query.sort = signedColumn(view.sort[0]!)
  else if (view.sort.length > 1) query.sort = view.sort.map(signedColumn)
  if (view.page > 1) query.page = String(view.page)
  if (view.pageSize !== DEFAULT_PAGE_SIZE) query.size = String(view.pageSize)
  return query
}

export function queryToView(query: LocationQuery): ViewState {
  const filters: Record<string, string> = {}
  for (const [key, value] of Object.entries(query)) {
    const text = first(value)?.trim()
    if (key.startsWith('f.') && key.length > 2 && text) filters[key.slice(2)] = text
  }
  const sort: SortKey[] = []
  for (const text of [query.sort ?? []].flat()) {
    if (!text) continue
    const column = /^[-+]/.test(text) ? text.slice(1) : text
    if (column && !sort.some((k) => k.column === column)) {
      sort.push({ column, order: text.startsWith('-') ? 'desc' : 'asc' })
    }
  }
  const page = Number(first(query.page))
  const size = Number(first(query.size))
  return {
    filters,
    search: first(query.q)?.trim() ?? '',
    sort,
    page: Number.isInteger(page) && page >= 1 ? page : 1,
    pageSize: Number.isInteger(size) && size >= 1 && size <= 1000 ? size : DEFAULT_PAGE_SIZE,
  }
}

/** One text per view, the same whatever the order of the filters. */
export function viewKey(view: ViewState): string {
  const filters = Object.entries(view.filters)
    .filter(([, text]) => text.trim())
    .map(([column, text]) => [column, text.trim()])
    .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
  return JSON.stringify([filters, view.search, view.sort.map(signedColumn), view.page, view.pageSize])
}

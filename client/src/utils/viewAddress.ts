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
  /** Columns left out of the grid, in the order they were hidden. */
  hidden: string[]
  /** Columns with an open facet panel, in the order they were opened. */
  facets: string[]
}

export const DEFAULT_PAGE_SIZE = 50

const first = (value: LocationQuery[string] | undefined): string | null =>
  Array.isArray(value) ? (value[0] ?? null) : (value ?? null)

/**
 * The address form: f.<column>=<text>, q=<text>, one sort=<column> or
 * -<column> (descending; "+" before a column name that starts with "-" or
 * "+") per sort key in order, page and size, one hide=<column> per hidden
 * column and one facet=<column> per facet panel, each left out at its
 * default. `defaultSize` is the page size an address without one means (the
 * size the user last chose); the size is left out only when both it and the
 * view's are the usual one, so an address reads back as the same view
 * wherever the user last chose another.
 */
export function viewToQuery(view: ViewState, defaultSize = DEFAULT_PAGE_SIZE): LocationQueryRaw {
  const query: LocationQueryRaw = {}
  for (const [column, text] of Object.entries(view.filters)) if (text.trim()) query[`f.${column}`] = text.trim()
  if (view.search) query.q = view.search
  if (view.sort.length === 1) query.sort = signedColumn(view.sort[0]!)
  else if (view.sort.length > 1) query.sort = view.sort.map(signedColumn)
  if (view.page > 1) query.page = String(view.page)
  if (view.pageSize !== DEFAULT_PAGE_SIZE || defaultSize !== DEFAULT_PAGE_SIZE) query.size = String(view.pageSize)
  if (view.hidden.length) query.hide = [...view.hidden]
  if (view.facets.length) query.facet = [...view.facets]
  return query
}

/** The distinct non-empty values of a repeated parameter, in order. */
function names(value: LocationQuery[string] | undefined): string[] {
  const out: string[] = []
  for (const text of [value ?? []].flat()) if (text && !out.includes(text)) out.push(text)
  return out
}

export function queryToView(query: LocationQuery, defaultSize = DEFAULT_PAGE_SIZE): ViewState {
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
    pageSize: Number.isInteger(size) && size >= 1 && size <= 1000 ? size : defaultSize,
    hidden: names(query.hide),
    facets: names(query.facet),
  }
}

/** One text per view, the same whatever the order of the filters. */
export function viewKey(view: ViewState): string {
  const filters = Object.entries(view.filters)
    .filter(([, text]) => text.trim())
    .map(([column, text]) => [column, text.trim()])
    .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
  const hidden = [...view.hidden].sort()
  return JSON.stringify([
    filters,
    view.search,
    view.sort.map(signedColumn),
    view.page,
    view.pageSize,
    hidden,
    view.facets,
  ])
}

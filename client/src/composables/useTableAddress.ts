import type { Ref } from 'vue'
import { watch } from 'vue'
import { useRoute, useRouter } from 'vue-router'
import type { FilterCondition } from '@/api/types'
import { useDatabaseStore } from '@/stores/database'
import { useTableStore } from '@/stores/table'
import { usesOperator } from '@/utils/filterSyntax'
import { local, PAGE_SIZE_KEY, readStorage } from '@/utils/storage'
import { DEFAULT_PAGE_SIZE, queryToView, type ViewState, viewKey, viewToQuery } from '@/utils/viewAddress'

interface FilterFields {
  setFilterTexts(texts: Record<string, string>): void
}

// The user's changes to the view that become a new address (and history entry).
const VIEW_ACTIONS = new Set([
  'setFilters',
  'setSort',
  'setPage',
  'setPageSize',
  'setSearch',
  'toggleFacet',
  'toggleColumn',
  'resetColumnVisibility',
])

/** The page size the user last chose: an address without a size means it. */
function rememberedSize(): number {
  const size = Number(readStorage(local, PAGE_SIZE_KEY))
  return Number.isInteger(size) && size >= 1 && size <= 1000 ? size : DEFAULT_PAGE_SIZE
}

/**
 * Keeps the table screen and its address in step: the filters, search, sort,
 * page and page size the user picks go into the address as a new history
 * entry, and an address reached otherwise (reload, link, back, forward) is
 * shown.
 */
export function useTableAddress(tableName: Ref<string>, grid: Ref<FilterFields | null>) {
  const route = useRoute()
  const router = useRouter()
  const table = useTableStore()
  const database = useDatabaseStore()
  let entering = false

  function shownView(): ViewState {
    const filters: Record<string, string> = {}
    for (const condition of table.filters) filters[condition.column] = condition.value
    Object.assign(filters, table.fields)
    return {
      filters,
      search: table.search,
      sort: table.sortKeys,
      page: table.page,
      pageSize: table.pageSize,
      hidden: table.hiddenColumnNames,
      facets: table.facetColumns,
    }
  }

  const addressView = () => queryToView(route.query, rememberedSize())

  /** Puts a view into the store and the filter fields; false when it is the one shown. */
  function adopt(view: ViewState): boolean {
    if (viewKey(view) === viewKey(shownView())) return false
    const list: FilterCondition[] = []
    const fields: Record<string, string> = {}
    for (const [column, text] of Object.entries(view.filters)) {
      if (usesOperator(text)) fields[column] = text
      else list.push({ column, operator: 'contains', value: text })
    }
    table.adoptView({ ...view, filters: list, fields })
    grid.value?.setFilterTexts(view.filters)
    return true
  }

  /** Entry to a table: schema and first page, then the address's view when it has one. */
  async function enter(name: string): Promise<void> {
    entering = true
    try {
      await table.fetchInit(name)
      if (tableName.value !== name || route.name !== 'browser-table') return
      if (adopt(addressView())) await table.fetchData(name)
    } finally {
      entering = false
    }
  }

  function record(): void {
    if (route.name !== 'browser-table' || entering) return
    const shown = shownView()
    if (viewKey(shown) === viewKey(addressView())) return
    void router.push({
      name: 'browser-table',
      params: { table: tableName.value },
      query: { db: database.path || undefined, ...viewToQuery(shown, rememberedSize()) },
    })
  }

  const stop = table.$onAction(({ name }) => {
    // After the action's own synchronous change of the view, before its answer.
    if (VIEW_ACTIONS.has(name)) void Promise.resolve().then(record)
  })

  watch(
    () => route.fullPath,
    () => {
      if (route.name !== 'browser-table' || entering || table.currentTable !== tableName.value) return
      if (adopt(addressView())) void table.fetchData()
    },
  )

  return { enter, stop }
}

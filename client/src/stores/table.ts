import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import { tablesApi } from '@/api'
import type { BlobInfo, ColumnInfo, Facet, FilterCondition, Row, RowsResponse, SortKey } from '@/api/types'
import { messageOf } from '@/utils/errors'
import { latestLoad } from '@/utils/latestLoad'
import { local, PAGE_SIZE_KEY, writeStorage } from '@/utils/storage'
import { useDatabaseStore } from './database'
import { translate } from '@/i18n'

/** The BLOB cells of a page by row position, then column name. */
export type PageBlobs = Map<number, Record<string, BlobInfo>>

function pageBlobs(answer: RowsResponse | undefined): PageBlobs {
  const blobs: PageBlobs = new Map()
  for (const [row, column, size, type] of answer?.blobs ?? []) {
    const cells = blobs.get(row) ?? {}
    cells[column] = { size: Number(size), type }
    blobs.set(row, cells)
  }
  return blobs
}

/**
 * The page's rows with each date-time the server wrote in RFC 3339 form put
 * back to the text the file holds, so that every screen shows, edits and
 * addresses rows by the stored text.
 */
function storedRows(answer: RowsResponse | undefined): Row[] {
  const rows = answer?.rows ?? []
  for (const [row, column, stored] of answer?.dateTexts ?? []) {
    const target = rows[row]
    if (target) target[column] = stored
  }
  return rows
}

export const useTableStore = defineStore('table', () => {
  const currentTable = ref<string | null>(null)
  const columns = ref<ColumnInfo[]>([])
  const rows = ref<Row[]>([])
  const blobs = shallowRef<PageBlobs>(new Map())
  const total = ref(0)
  /** Counts the saved edits, so that a cell's picture is fetched again after one. */
  const cellsVersion = ref(0)
  const page = ref(1)
  const pageSize = ref(50)
  /** The sort, first key first; empty: the table's own order. */
  const sortKeys = ref<SortKey[]>([])
  const filters = ref<FilterCondition[]>([])
  // Filter field texts written with an operator (=, >, a~b, /re/, ...), by column.
  const fields = ref<Record<string, string>>({})
  // The search through every text column.
  const search = ref('')
  const hiddenColumnNames = ref<string[]>([])
  /** Columns with a facet panel, in the order they were picked. */
  const facetColumns = ref<string[]>([])
  const facets = ref<Facet[]>([])
  const facetsError = ref<string | null>(null)
  const loading = ref(false)
  /** When the page being fetched was asked for (Date.now()); 0 when idle. */
  const loadingSince = ref(0)
  const error = ref<string | null>(null)

  const visibleColumns = computed(() => columns.value.filter((c) => !hiddenColumnNames.value.includes(c.name)))
  const totalPages = computed(() => Math.max(1, Math.ceil(total.value / pageSize.value)))

  const database = useDatabaseStore()

  // A table left for another before its init answered must not land over it.
  const inits = latestLoad()

  /** Schema and first page in one call; every entry to a table starts here. */
  async function fetchInit(tableName: string): Promise<void> {
    const dbId = database.dbId
    if (!dbId) return
    currentTable.value = tableName
    columns.value = []
    rows.value = []
    error.value = null
    total.value = 0
    page.value = 1
    loading.value = true
    try {
      const applied = await inits.run(
        (signal) => tablesApi.init(dbId, tableName, signal),
        (answer) => {
          columns.value = answer.columns ?? []
          rows.value = storedRows(answer.rows)
          blobs.value = pageBlobs(answer.rows)
          total.value = Number(answer.rows?.total ?? 0)
          page.value = answer.rows?.page ?? 1
          pageSize.value = answer.rows?.pageSize ?? pageSize.value
          if (answer.error) error.value = answer.error
          loading.value = false
        },
      )
      if (!applied) return
    } catch (e) {
      error.value = messageOf(e, translate('errors.fetchFailed'))
      rows.value = []
      total.value = 0
      loading.value = false
    }
  }

  // The page request in flight; a newer one aborts it, which stops its work on the server.
  let inFlight: AbortController | null = null

  /** The current page with the current sort and filters; abandons the page asked for before. */
  async function fetchData(tableName: string | null = currentTable.value): Promise<void> {
    const dbId = database.dbId
    if (!dbId || !tableName) return
    inFlight?.abort()
    const request = new AbortController()
    inFlight = request
    currentTable.value = tableName
    loading.value = true
    loadingSince.value = Date.now()
    error.value = null
    try {
      const answer = await tablesApi.rows(
        dbId,
        tableName,
        {
          page: page.value,
          pageSize: pageSize.value,
          sort: sortKeys.value,
          filters: filters.value,
          fields: fields.value,
          search: search.value,
        },
        request.signal,
      )
      if (request.signal.aborted) return
      void fetchFacets()
      rows.value = storedRows(answer)
      blobs.value = pageBlobs(answer)
      total.value = Number(answer.total)
      page.value = answer.page
      pageSize.value = answer.pageSize
    } catch (e) {
      if (request.signal.aborted) return
      error.value = messageOf(e, translate('errors.fetchFailed'))
      rows.value = []
      total.value = 0
    } finally {
      if (inFlight === request) {
        inFlight = null
        loading.value = false
        loadingSince.value = 0
      }
    }
  }

  // The facets answer in flight, and what the shown facets were counted for.
  let facetFlight: AbortController | null = null
  let facetsCountedFor = ''

  /** The facets of the picked columns under the current filter; counted again only when that changes. */
  async function fetchFacets(): Promise<void> {
    const dbId = database.dbId
    const tableName = currentTable.value
    const key = JSON.stringify([dbId, tableName, facetColumns.value, filters.value, fields.value, search.value])
    if (key === facetsCountedFor) return
    facetFlight?.abort()
    facetsCountedFor = key
    if (!dbId || !tableName || facetColumns.value.length === 0) {
      facets.value = []
      return
    }
    const request = new AbortController()
    facetFlight = request
    try {
      const filter = { filters: filters.value, fields: fields.value, search: search.value }
      const answer = await tablesApi.facets(dbId, tableName, facetColumns.value, filter, request.signal)
      if (request.signal.aborted) return
      facets.value = answer.facets
      facetsError.value = null
    } catch (e) {
      if (request.signal.aborted) return
      facetsCountedFor = ''
      facetsError.value = messageOf(e, translate('errors.fetchFailed'))
    }
  }

  function toggleFacet(column: string): Promise<void> {
    facetColumns.value = facetColumns.value.includes(column)
      ? facetColumns.value.filter((c) => c !== column)
      : [...facetColumns.value, column]
    return fetchFacets()
  }

  function setPage(next: number): Promise<void> {
    page.value = next
    return fetchData()
  }

  /**
   * Three-step sort of a column: ascending, descending, then no sort. Alone,
   * the column becomes the only key; `added` (Shift+click) keeps the other
   * keys and puts a new column last.
   */
  function setSort(column: string, added = false): Promise<void> {
    const alone = sortKeys.value.length === 1 && sortKeys.value[0]!.column === column
    const keys = added || alone ? [...sortKeys.value] : []
    const at = keys.findIndex((k) => k.column === column)
    if (at < 0) keys.push({ column, order: 'asc' })
    else if (keys[at]!.order === 'asc') keys[at] = { column, order: 'desc' }
    else keys.splice(at, 1)
    sortKeys.value = keys
    page.value = 1
    return fetchData()
  }

  function setPageSize(size: number): Promise<void> {
    pageSize.value = size
    writeStorage(local, PAGE_SIZE_KEY, String(size))
    page.value = 1
    return fetchData()
  }

  /** Plain texts go as "contains" conditions, texts with an operator as field filters. */
  function setFilters(next: FilterCondition[], nextFields: Record<string, string> = {}): Promise<void> {
    filters.value = next
    fields.value = nextFields
    page.value = 1
    return fetchData()
  }

  function setSearch(text: string): Promise<void> {
    search.value = text.trim()
    page.value = 1
    return fetchData()
  }

  /** Whether any filter or the search narrows the rows. */
  const filtered = computed(
    () => filters.value.length > 0 || Object.keys(fields.value).length > 0 || search.value !== '',
  )

  /** Forgets filters and sort before a table is entered afresh; sends nothing. */
  function resetView(): void {
    filters.value = []
    fields.value = {}
    search.value = ''
    sortKeys.value = []
    facetColumns.value = []
    facets.value = []
    facetsError.value = null
    hiddenColumnNames.value = []
  }

  function toggleColumn(name: string): void {
    hiddenColumnNames.value = hiddenColumnNames.value.includes(name)
      ? hiddenColumnNames.value.filter((n) => n !== name)
      : [...hiddenColumnNames.value, name]
  }

  function resetColumnVisibility(): void {
    hiddenColumnNames.value = []
  }

  return {
    currentTable,
    columns,
    rows,
    blobs,
    cellsVersion,
    cellsChanged: () => cellsVersion.value++,
    total,
    page,
    pageSize,
    sortKeys,
    filters,
    fields,
    search,
    filtered,
    setSearch,
    hiddenColumnNames,
    facetColumns,
    facets,
    facetsError,
    toggleFacet,
    loading,
    loadingSince,
    error,
    visibleColumns,
    totalPages,
    fetchInit,
    fetchData,
    setPage,
    setSort,
    setPageSize,
    setFilters,
    resetView,
    toggleColumn,
    resetColumnVisibility,
  }
})

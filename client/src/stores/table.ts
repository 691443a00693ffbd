import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import { ApiError, tablesApi } from '@/api'
import { concerns } from '@/api/liveChanges'
import type {
  BlobInfo,
  CellValue,
  ChangeNotice,
  ColumnInfo,
  Facet,
  FilterCondition,
  Row,
  RowsResponse,
  SortKey,
  TableInitResponse,
} from '@/api/types'
import { rowKey } from '@/utils/editForm'
import { changedRows, expectedOf, refusalOutcome, type RowWrite, type WriteOutcome } from '@/utils/rowWrites'
import { messageOf } from '@/utils/errors'
import { latestLoad } from '@/utils/latestLoad'
import type { ViewState } from '@/utils/viewAddress'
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

/** How the rows of a table (or view) may be written, from its init answer. */
function writesOf(answer: TableInitResponse): { keyedByRowid: boolean; view: boolean; insteadOf: string[] } {
  return { keyedByRowid: answer.keyedByRowid === true, view: answer.view === true, insteadOf: answer.insteadOf ?? [] }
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

  /** Counts the loads that show another view (table, page, sort, filter); a live refresh keeps it. */
  const viewSeq = ref(0)
  /** Counts the pages read again in place after a change in the file. */
  const liveSeq = ref(0)
  /** Rows of the page that changed at the last live refresh, by position; cleared after a moment. */
  const flashRows = shallowRef<Set<number>>(new Set())
  /** The screen stopped following the file; `missed` counts the notices heard since. */
  const paused = ref(false)
  const missed = ref(0)
  /** The table was dropped or renamed by someone else. */
  const gone = ref(false)
  /** How rows may be written: by row id (no declared key), or a view's triggers. */
  const writes = ref<{ keyedByRowid: boolean; view: boolean; insteadOf: string[] }>({
    keyedByRowid: false,
    view: false,
    insteadOf: [],
  })
  /** Rows can be edited and deleted in place: they have a key, or a row id stands for one. */
  const rowsEditable = computed(
    () => !writes.value.view && (writes.value.keyedByRowid || columns.value.some((c) => c.primaryKey)),
  )
  /** Rows can be added: a table, or a view whose trigger takes inserts. */
  const rowsAddable = computed(() => !writes.value.view || writes.value.insteadOf.includes('insert'))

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
    gone.value = false
    missed.value = 0
    missedStructure = false
    writes.value = { keyedByRowid: false, view: false, insteadOf: [] }
    viewSeq.value++
    try {
      const applied = await inits.run(
        (signal) => tablesApi.init(dbId, tableName, signal),
        (answer) => {
          columns.value = answer.columns ?? []
          writes.value = writesOf(answer)
          rows.value = storedRows(answer.rows)
          blobs.value = pageBlobs(answer.rows)
          total.value = Number(answer.rows?.total ?? 0)
          page.value = answer.rows?.page ?? 1
          pageSize.value = answer.rows?.pageSize ?? pageSize.value
          if (answer.error) error.value = answer.error
          loading.value = false
          viewSeq.value++
        },
      )
      if (!applied) return
    } catch (e) {
      error.value = messageOf(e, translate('errors.fetchFailed'))
      rows.value = []
      total.value = 0
      loading.value = false
      if (e instanceof ApiError && e.status === 404) void checkGone()
    }
    settleOwed()
  }

  // The page request in flight; a newer one aborts it, which stops its work on the server.
  let inFlight: AbortController | null = null

  // The page as the screen asks for it now.
  function listing() {
    return {
      page: page.value,
      pageSize: pageSize.value,
      sort: sortKeys.value,
      filters: filters.value,
      fields: fields.value,
      search: search.value,
    }
  }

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
      const answer = await tablesApi.rows(dbId, tableName, listing(), request.signal)
      if (request.signal.aborted) return
      void fetchFacets()
      rows.value = storedRows(answer)
      blobs.value = pageBlobs(answer)
      total.value = Number(answer.total)
      page.value = answer.page
      pageSize.value = answer.pageSize
      viewSeq.value++
    } catch (e) {
      if (request.signal.aborted) return
      error.value = messageOf(e, translate('errors.fetchFailed'))
      rows.value = []
      total.value = 0
      if (e instanceof ApiError && e.status === 404) void checkGone()
    } finally {
      if (inFlight === request) {
        inFlight = null
        loading.value = false
        loadingSince.value = 0
        settleOwed()
      }
    }
  }

  // Who keeps the page from being replaced (a cell editor, the row form, a
  // question about a conflict): a notice heard meanwhile is owed until all let go.
  const holders = new Set<string>()
  let owed = false
  let flashTimer: ReturnType<typeof setTimeout> | null = null

  function hold(who: string): void {
    holders.add(who)
  }

  function release(who: string): void {
    holders.delete(who)
    settleOwed()
  }

  function settleOwed(): void {
    if (!owed || holders.size > 0 || loading.value || paused.value) return
    owed = false
    void refreshInPlace()
  }

  /**
   * Reads the current page and total again without showing a load: the page
   * is replaced as a whole when the answer arrives (never rows of two moments),
   * and its rows that differ are marked to flash.
   */
  async function refreshInPlace(): Promise<void> {
    const dbId = database.dbId
    const tableName = currentTable.value
    if (!dbId || !tableName || gone.value) return
    if (loading.value || holders.size > 0) {
      owed = true
      return
    }
    inFlight?.abort()
    const request = new AbortController()
    inFlight = request
    try {
      const answer = await tablesApi.rows(dbId, tableName, listing(), request.signal)
      if (request.signal.aborted || currentTable.value !== tableName) return
      // An edit began while the answer travelled: it waits for the edit to end.
      if (holders.size > 0) {
        owed = true
        return
      }
      const next = storedRows(answer)
      const last = Math.max(1, Math.ceil(Number(answer.total) / pageSize.value))
      // Rows deleted elsewhere left this page behind the end: the last page is shown instead.
      if (next.length === 0 && page.value > last) {
        page.value = last
        void fetchData()
        return
      }
      const changed = changedRows(rows.value, next, (row) => rowKey(columns.value, row))
      rows.value = next
      blobs.value = pageBlobs(answer)
      total.value = Number(answer.total)
      error.value = null
      // A paused screen read again by hand has caught up with what it heard.
      missed.value = 0
      liveSeq.value++
      facetsCountedFor = ''
      void fetchFacets()
      if (changed.size > 0) {
        cellsVersion.value++
        flashRows.value = changed
        if (flashTimer) clearTimeout(flashTimer)
        flashTimer = setTimeout(() => (flashRows.value = new Set()), 1500)
      }
    } catch (e) {
      if (request.signal.aborted) return
      if (e instanceof ApiError && e.status === 404) void checkGone()
      // Otherwise the page shown stays; the next notice tries again.
    } finally {
      if (inFlight === request) inFlight = null
    }
  }

  /** Whether the table is still in the database; says so when it is not. */
  async function checkGone(): Promise<void> {
    const name = currentTable.value
    if (!name) return
    await database.refreshTables()
    if (currentTable.value === name && !database.tables.some((t) => t.name === name)) gone.value = true
  }

  /**
   * After a change of structure: the table is gone, or its columns are read
   * again; sort keys, filters and facets on columns that went away are dropped
   * before the page is read.
   */
  async function followStructure(): Promise<void> {
    const name = currentTable.value
    const dbId = database.dbId
    await checkGone()
    if (!name || !dbId || gone.value || currentTable.value !== name) return
    try {
      const answer = await tablesApi.init(dbId, name)
      if (currentTable.value !== name || database.dbId !== dbId) return
      const next = answer.columns ?? []
      writes.value = writesOf(answer)
      if (JSON.stringify(next) !== JSON.stringify(columns.value)) {
        const kept = new Set(next.map((c) => c.name))
        columns.value = next
        sortKeys.value = sortKeys.value.filter((k) => kept.has(k.column))
        filters.value = filters.value.filter((f) => kept.has(f.column))
        fields.value = Object.fromEntries(Object.entries(fields.value).filter(([column]) => kept.has(column)))
        facetColumns.value = facetColumns.value.filter((column) => kept.has(column))
        facets.value = facets.value.filter((facet) => kept.has(facet.column))
        viewSeq.value++
      }
    } catch {
      // The page read below says what is wrong.
    }
    void refreshInPlace()
  }

  // A change of structure arrived while paused: the columns are read again on resume.
  let missedStructure = false

  /** A change notice of the open database. */
  function onNotice(notice: ChangeNotice): void {
    const name = currentTable.value
    if (!name || !concerns(notice, name)) return
    if (paused.value) {
      missed.value++
      missedStructure ||= notice.schema
      if (notice.schema) void checkGone()
      return
    }
    if (notice.schema) void followStructure()
    else void refreshInPlace()
  }

  function pause(): void {
    paused.value = true
    missed.value = 0
  }

  /** Follows the file again, reading the page once when anything was missed. */
  function resume(): void {
    paused.value = false
    const anything = missed.value > 0 || owed
    missed.value = 0
    owed = false
    if (missedStructure) void followStructure()
    else if (anything) void refreshInPlace()
    missedStructure = false
  }

  /**
   * Sends a row write. A refusal because the file moved on comes back as a
   * conflict to put to the user; a write whose row is gone comes back as
   * vanished and the page is read again. Any other failure is thrown.
   */
  async function write(request: RowWrite): Promise<WriteOutcome> {
    const dbId = database.dbId
    const name = currentTable.value
    if (!dbId || !name) throw new Error(translate('toast.dbNotOpen'))
    let count: number
    try {
      if (request.kind === 'update') {
        const answer = await tablesApi.updateRow(dbId, name, request.data, request.key, request.expected)
        count = Number(answer?.updated ?? 1)
      } else if (request.kind === 'delete') {
        const answer = await tablesApi.deleteRow(dbId, name, request.key, request.expected)
        count = Number(answer?.deleted ?? 1)
      } else {
        const answer = await tablesApi.batchRows(dbId, name, request.batch)
        count = Number(answer?.updated ?? 0) + Number(answer?.deleted ?? 0)
      }
    } catch (e) {
      const outcome = refusalOutcome(e, request)
      if (outcome.status === 'vanished') void refreshInPlace()
      return outcome
    }
    if (count === 0 && request.kind !== 'batch') {
      void refreshInPlace()
      return { status: 'vanished' }
    }
    cellsVersion.value++
    return { status: 'saved', count }
  }

  /**
   * Saves one cell of the page, expecting the value it showed; once saved
   * the row shows the new value without waiting for the page.
   */
  async function saveCell(index: number, column: string, after: CellValue): Promise<WriteOutcome | null> {
    const row = rows.value[index]
    const key = row ? rowKey(columns.value, row) : null
    if (!row || !key) return null
    const expected = expectedOf(row, [column], blobs.value.get(index))
    const outcome = await write({ kind: 'update', data: { [column]: after }, key, expected })
    if (outcome.status === 'saved' && rows.value[index] === row) row[column] = after
    return outcome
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

  /** Filters and search gone at once, in one page read. */
  function clearFilters(): Promise<void> {
    search.value = ''
    return setFilters([])
  }

  /** Puts a whole view (from the address) in place; sends nothing. */
  function adoptView(
    view: Omit<ViewState, 'filters'> & { filters: FilterCondition[]; fields: Record<string, string> },
  ): void {
    filters.value = view.filters
    fields.value = view.fields
    search.value = view.search
    sortKeys.value = view.sort
    page.value = view.page
    pageSize.value = view.pageSize
    hiddenColumnNames.value = [...view.hidden]
    facetColumns.value = [...view.facets]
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
    writes,
    rowsEditable,
    rowsAddable,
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
    viewSeq,
    liveSeq,
    flashRows,
    paused,
    missed,
    gone,
    hold,
    release,
    refreshInPlace,
    onNotice,
    pause,
    resume,
    write,
    saveCell,
    setPage,
    setSort,
    setPageSize,
    setFilters,
    clearFilters,
    adoptView,
    resetView,
    toggleColumn,
    resetColumnVisibility,
  }
})

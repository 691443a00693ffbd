import { API_BASE, ApiError, apiRequest, apiResponse, apiSendBytes, errorFromResponse } from './client'
import { parseJson, stringifyJson } from './json'
import { serverErrorText } from '@/i18n'
import type { ChartSettings } from '@/charts/guess'
import type {
  ChangeConflict,
  ChangeDetail,
  ChangeList,
  ReplayAnswer,
  DatabaseInfo,
  DeleteResponse,
  RowBatch,
  Expected,
  UpdateResponse,
  RowBatchResponse,
  ExportFormat,
  Facet,
  ForeignKey,
  ForeignKeySetting,
  HistoryEntry,
  ListDirResponse,
  OpenDatabaseResponse,
  PlacedFile,
  PlanResponse,
  QueryResponse,
  QueryRun,
  Row,
  RowKey,
  RowsQuery,
  SortKey,
  RowsResponse,
  SavedQuery,
  Integer,
  TableEntry,
  TableInitResponse,
  User,
  ColumnInfo,
  UserSettings,
} from './types'

export { ApiError, apiRequest } from './client'

const db = (dbId: string) => `/api/databases/${encodeURIComponent(dbId)}`

/** A table name always travels as one path segment, so "a/b" stays whole. */
const table = (dbId: string, tableName: string) => `${db(dbId)}/tables/${encodeURIComponent(tableName)}`

/** The address of one cell's bytes; `inline` asks for a picture shown in place. */
export function cellUrl(dbId: string, tableName: string, column: string, key: RowKey, inline = false): string {
  const params = new URLSearchParams({ column, key: stringifyJson(key) })
  if (inline) params.set('inline', '1')
  return `${API_BASE}${table(dbId, tableName)}/cell?${params.toString()}`
}

export const cellsApi = {
  /** Stores a file's bytes as the cell's BLOB. */
  async upload(dbId: string, tableName: string, column: string, key: RowKey, file: Blob): Promise<void> {
    await apiSendBytes<unknown>('PUT', cellUrl(dbId, tableName, column, key).slice(API_BASE.length), file)
  },
}

export const authApi = {
  me: () => apiRequest<User>('GET', '/auth/me'),
  logout: () => apiRequest<void>('GET', '/auth/logout'),
}

export const databaseApi = {
  open: (path: string) => apiRequest<OpenDatabaseResponse>('POST', '/api/databases/open', { path }),
  info: (dbId: string) => apiRequest<DatabaseInfo>('GET', `${db(dbId)}/info`),
  foreignKeys: (dbId: string) => apiRequest<ForeignKeySetting>('GET', `${db(dbId)}/foreign-keys`),
  setForeignKeys: (dbId: string, enforced: boolean) =>
    apiRequest<ForeignKeySetting>('PUT', `${db(dbId)}/foreign-keys`, { enforced }),
}

/** How the open database differs from another file or a kept copy of it (left: the open one). */
export interface CompareSummary {
  schema: { type: string; name: string; change: 'added' | 'removed' | 'changed' }[]
  tables: { name: string; onlyLeft: Integer; onlyRight: Integer; changed: Integer }[]
  same: boolean
}

export const compareApi = {
  withSnapshot: (dbId: string, changeId: number, signal?: AbortSignal) =>
    apiRequest<CompareSummary>('GET', `${db(dbId)}/compare?snapshot=${changeId}`, undefined, signal),
}

export const changesApi = {
  list: (dbId: string, filter: { table?: string; user?: string }, signal?: AbortSignal) => {
    const params = new URLSearchParams()
    if (filter.table) params.set('table', filter.table)
    if (filter.user) params.set('user', filter.user)
    const query = params.toString()
    return apiRequest<ChangeList>('GET', `${db(dbId)}/changes${query ? `?${query}` : ''}`, undefined, signal)
  },
  get: (dbId: string, id: number, signal?: AbortSignal) =>
    apiRequest<ChangeDetail>('GET', `${db(dbId)}/changes/${id}`, undefined, signal),
  /** Puts back the copy of the file kept before a change of structure. */
  restore: (dbId: string, id: number) => apiRequest<{ id: number }>('POST', `${db(dbId)}/changes/${id}/restore`),
  /** Undo or redo; a conflict (409) is an answer here, with the rows that stopped it. */
  async replay(dbId: string, id: number, what: 'undo' | 'redo'): Promise<ReplayAnswer> {
    const response = await fetch(`${API_BASE}${db(dbId)}/changes/${id}/${what}`, {
      method: 'POST',
      credentials: 'include',
    })
    if (response.status === 409) {
      const body = parseJson(await response.clone().text()) as { code?: string; conflicts?: ChangeConflict[] } | null
      if (body?.code === 'CHANGE_CONFLICT') return { conflicts: body.conflicts ?? [] }
    }
    if (!response.ok) throw await errorFromResponse(response)
    return parseJson(await response.text()) as { id: number }
  },
}

/** "-name" for descending, "name" (or "+name" when the name starts with a sign) for ascending. */
export function signedColumn(key: SortKey): string {
  if (key.order === 'desc') return `-${key.column}`
  return /^[-+]/.test(key.column) ? `+${key.column}` : key.column
}

/** The listing's filter as query parameters: "filters", "f.<column>" and "q". */
/** The listing's filters as query parameters, for the endpoints that take them. */
export function appendFilter(params: URLSearchParams, query: Pick<RowsQuery, 'filters' | 'fields' | 'search'>): void {
  if (query.filters.length > 0) params.set('filters', JSON.stringify(query.filters))
  for (const [column, text] of Object.entries(query.fields ?? {})) params.append(`f.${column}`, text)
  if (query.search) params.set('q', query.search)
}

export function rowsQueryString(query: RowsQuery): string {
  const params = new URLSearchParams()
  params.set('page', String(query.page))
  params.set('pageSize', String(query.pageSize))
  const [only, ...more] = query.sort
  if (more.length > 0) {
    params.set('sortOrder', 'asc')
    for (const key of query.sort) params.append('sort', signedColumn(key))
  } else {
    if (only) params.set('sortBy', only.column)
    params.set('sortOrder', only?.order ?? 'asc')
  }
  appendFilter(params, query)
  return params.toString()
}

/** Every row the listing shows (its sort and filters, all pages), as a download. */
export function listingExportUrl(
  dbId: string,
  tableName: string,
  query: Pick<RowsQuery, 'sort' | 'filters' | 'fields' | 'search'>,
  format: ExportFormat,
): string {
  const params = new URLSearchParams()
  params.set('format', format)
  for (const key of query.sort) params.append('sort', signedColumn(key))
  appendFilter(params, query)
  return `${API_BASE}${table(dbId, tableName)}/export?${params.toString()}`
}

export const tablesApi = {
  list: (dbId: string, signal?: AbortSignal) =>
    apiRequest<TableEntry[]>('GET', `${db(dbId)}/tables`, undefined, signal),
  /** One table's exact row count; aborting stops the server's count too. */
  count: (dbId: string, tableName: string, signal?: AbortSignal) =>
    apiRequest<{ rowCount: Integer; countError?: string }>('GET', `${table(dbId, tableName)}/count`, undefined, signal),
  init: (dbId: string, tableName: string, signal?: AbortSignal) =>
    apiRequest<TableInitResponse>('GET', `${table(dbId, tableName)}/init`, undefined, signal),
  rows: (dbId: string, tableName: string, query: RowsQuery, signal?: AbortSignal) =>
    apiRequest<RowsResponse>('GET', `${table(dbId, tableName)}/rows?${rowsQueryString(query)}`, undefined, signal),
  /** The foreign keys the table declares, and those pointing at it. */
  links: (dbId: string, tableName: string) =>
    apiRequest<{ references: ForeignKey[]; referencedBy: ForeignKey[] }>('GET', `${table(dbId, tableName)}/links`),
  /** Per key pointing at the table, the rows pointing at the row whose values `params` give (`v.<column>`). */
  references: (dbId: string, tableName: string, params: URLSearchParams) =>
    apiRequest<{ referencedBy: (ForeignKey & { count: Integer })[] }>(
      'GET',
      `${table(dbId, tableName)}/references?${params.toString()}`,
    ),
  /** The facets of `columns` under the listing's filter. */
  facets(
    dbId: string,
    tableName: string,
    columns: string[],
    filter: Pick<RowsQuery, 'filters' | 'fields' | 'search'>,
    signal?: AbortSignal,
  ) {
    const params = new URLSearchParams()
    for (const column of columns) params.append('column', column)
    appendFilter(params, filter)
    return apiRequest<{ facets: Facet[] }>(
      'GET',
      `${table(dbId, tableName)}/facets?${params.toString()}`,
      undefined,
      signal,
    )
  },
  insertRow: (dbId: string, tableName: string, data: Row) =>
    apiRequest<void>('POST', `${table(dbId, tableName)}/rows`, { data }),
  /** `expected`: what the user saw; the write is refused (EDIT_CONFLICT) when the file holds other values. */
  updateRow: (dbId: string, tableName: string, data: Row, filters: RowKey, expected?: Expected) =>
    apiRequest<UpdateResponse>('PUT', `${table(dbId, tableName)}/rows`, { data, filters, expected }),
  deleteRow: (dbId: string, tableName: string, filters: RowKey, expected?: Expected) =>
    apiRequest<DeleteResponse>('DELETE', `${table(dbId, tableName)}/rows`, { filters, expected }),
  /** Row edits and deletes as one change: all apply or none. */
  batchRows: (dbId: string, tableName: string, batch: RowBatch) =>
    apiRequest<RowBatchResponse>('POST', `${table(dbId, tableName)}/rows/batch`, batch),
}

/** The address of the database's change notices (server-sent events). */
export function eventsUrl(dbId: string): string {
  return `${API_BASE}${db(dbId)}/events`
}

export const settingsApi = {
  get: () => apiRequest<UserSettings>('GET', '/api/settings'),
  /** Sends only the field that changed; the server keeps everything else. */
  put: (change: { theme: string } | { locale: string }) => apiRequest<void>('PUT', '/api/settings', change),
}

export const filesApi = {
  list: (path: string, signal?: AbortSignal) =>
    apiRequest<ListDirResponse>('GET', `/api/files/list?path=${encodeURIComponent(path)}`, undefined, signal),
  history: () => apiRequest<HistoryEntry[] | null>('GET', '/api/files/history'),
  /** Whether the server runs on the home-server platform. */
  platform: () => apiRequest<{ platform: boolean }>('GET', '/api/platform'),
  /** Creates an empty database; 409 (ApiError) when the name is taken. */
  create: (path: string) => apiRequest<PlacedFile>('POST', '/api/files/create', { path }),
  /**
   * Stores a database file in the user's folder; 409 when the name is taken
   * and `overwrite` is not set.
   */
  async upload(path: string, file: Blob, overwrite = false): Promise<PlacedFile> {
    const params = new URLSearchParams({ path })
    if (overwrite) params.set('overwrite', 'true')
    return apiSendBytes<PlacedFile>('POST', `/api/files/upload?${params.toString()}`, file)
  },
}

/** The address of a consistent copy of the open database, as a download. */
export function databaseDownloadUrl(dbId: string): string {
  return `${API_BASE}${db(dbId)}/download`
}

/** The database, or only `tables`, as an SQL script that rebuilds it, as a download. */
export function dumpUrl(dbId: string, tables: string[] = []): string {
  const only = tables.length ? `?tables=${encodeURIComponent(tables.join(','))}` : ''
  return `${API_BASE}${db(dbId)}/dump${only}`
}

export const queryApi = {
  execute: (dbId: string, sql: string, confirm: boolean, signal?: AbortSignal) =>
    apiRequest<QueryResponse>('POST', `${db(dbId)}/query`, confirm ? { sql, confirm: true } : { sql }, signal),
  plan: (dbId: string, sql: string) => apiRequest<PlanResponse>('POST', `${db(dbId)}/query/plan`, { sql }),
}

export const queryBookApi = {
  history: (search = '', limit?: number) => {
    const params = new URLSearchParams()
    if (search) params.set('q', search)
    if (limit) params.set('limit', String(limit))
    const query = params.toString()
    return apiRequest<{ entries: QueryRun[] }>('GET', `/api/queries/history${query ? `?${query}` : ''}`)
  },
  clearHistory: () => apiRequest<void>('DELETE', '/api/queries/history'),
  saved: () => apiRequest<{ entries: SavedQuery[] }>('GET', '/api/queries/saved'),
  save: (name: string, sql: string, chart?: ChartSettings | null) =>
    apiRequest<SavedQuery>('POST', '/api/queries/saved', chart ? { name, sql, chart } : { name, sql }),
  /** `chart`: null removes the saved chart, absent keeps it. */
  update: (id: string, change: { name?: string; sql?: string; chart?: ChartSettings | null }) =>
    apiRequest<SavedQuery>('PUT', `/api/queries/saved/${encodeURIComponent(id)}`, change),
  remove: (id: string) => apiRequest<void>('DELETE', `/api/queries/saved/${encodeURIComponent(id)}`),
}

/** Address of the streamed export of a SELECT's result (CSV unless JSON is asked for). */
export function exportUrl(dbId: string, sql: string, format: ExportFormat = 'csv'): string {
  return `${db(dbId)}/export?format=${format}&sql=${encodeURIComponent(sql)}`
}

/** What the server detected (or was told) about an uploaded file. */
export interface ImportDialect {
  format: 'csv' | 'json' | 'ndjson' | 'sql'
  delimiter: string
  quote: string
  header: boolean
  encoding: 'utf-8' | 'gbk'
  /** A CSV record with another number of fields: fail the import, skip it, or pad a short one with NULL. */
  ragged?: 'fail' | 'skip' | 'pad'
}

/** A CSV record with another number of fields than the others. */
export interface RaggedLine {
  line: number
  fields: number
  text: string
}

export interface ImportPreview {
  dialect: ImportDialect
  /** `notNumbers`: of the values the type was read from, those a numeric column would keep as text. */
  columns: { name: string; type: string; notNumbers?: number; firstNotNumber?: string }[]
  rows: (string | null)[][]
  /** The first ragged records, left out of `rows`; with the numbers of short and long ones. */
  ragged?: RaggedLine[]
  raggedShort?: number
  raggedLong?: number
}

/** What an import inserted, and the ragged records it skipped or padded. */
export interface ImportResult {
  rows: number
  skipped: number
  padded: number
  /** An SQL script's statements run (its `rows` are the rows it changed). */
  statements?: number
}

export interface ImportRun {
  dialect: Partial<ImportDialect>
  table: string
  create: boolean
  columns?: { name: string; type: string }[]
  mapping?: { source: number; column: string }[]
}

/** Progress of an import as it runs: rows inserted, bytes read of the file. */
export interface ImportProgress {
  rows: number
  read: number
  total: number
  /** An SQL script's statements run so far. */
  statements?: number
}

/** Upload pieces stay well inside the server's request limit. */
export const IMPORT_PIECE_BYTES = 8 * 1024 * 1024

export const importApi = {
  /** Uploads a file in pieces; `onProgress` gets the bytes stored so far. Returns the upload's ID. */
  async upload(dbId: string, file: Blob, onProgress: (sent: number) => void): Promise<string> {
    const { importID } = await apiRequest<{ importID: string }>('POST', `${db(dbId)}/imports`)
    for (let offset = 0; offset < file.size; offset += IMPORT_PIECE_BYTES) {
      const piece = file.slice(offset, offset + IMPORT_PIECE_BYTES)
      await apiSendBytes<unknown>('PUT', `${db(dbId)}/imports/${importID}?offset=${offset}`, piece)
      onProgress(Math.min(file.size, offset + piece.size))
    }
    return importID
  },
  preview: (dbId: string, id: string, dialect: Partial<ImportDialect>) =>
    apiRequest<ImportPreview>('POST', `${db(dbId)}/imports/${id}/preview`, dialect),
  /**
   * Runs the import, reporting progress; resolves with the rows inserted (and the ragged ones skipped or
   * padded), rejects with the server's message.
   * Aborting `signal` ends the request, which the server takes as a cancel: it rolls the import back.
   */
  async run(
    dbId: string,
    id: string,
    run: ImportRun,
    onProgress: (p: ImportProgress) => void,
    signal?: AbortSignal,
  ): Promise<ImportResult> {
    const { dialect, ...rest } = run
    const response = await apiResponse(
      'POST',
      `${db(dbId)}/imports/${id}/run`,
      { json: { ...dialect, ...rest } },
      signal,
    )
    if (!response.body) throw new ApiError('The import ended without an answer', 500)
    const reader = response.body.pipeThrough(new TextDecoderStream()).getReader()
    let buffered = ''
    for (;;) {
      const { value, done } = await reader.read()
      if (value) buffered += value
      let newline = buffered.indexOf('\n')
      while (newline !== -1) {
        const line = JSON.parse(buffered.slice(0, newline)) as Partial<ImportProgress> & {
          done?: boolean
          skipped?: number
          padded?: number
          error?: string
          code?: string
          status?: number
        }
        buffered = buffered.slice(newline + 1)
        if (line.error) throw new ApiError(serverErrorText(line.code, line.error), line.status ?? 500, line.code)
        const statements = line.statements === undefined ? {} : { statements: Number(line.statements) }
        if (line.done) {
          const counts = { rows: Number(line.rows ?? 0), skipped: Number(line.skipped ?? 0) }
          return { ...counts, padded: Number(line.padded ?? 0), ...statements }
        }
        onProgress({
          rows: Number(line.rows ?? 0),
          read: Number(line.read ?? 0),
          total: Number(line.total ?? 0),
          ...statements,
        })
        newline = buffered.indexOf('\n')
      }
      if (done) throw new ApiError('The import ended without an answer', 500)
    }
  },
  cancel: (dbId: string, id: string) => apiRequest<void>('DELETE', `${db(dbId)}/imports/${id}`),
}

/** One table or view as the metadata listing describes it (without a count when none was asked for). */
export interface TableMeta {
  name: string
  rowCount?: number
  type?: string
  withoutRowId?: boolean
  strict?: boolean
  editable?: boolean
}

/** One table or view of the whole schema at a glance. */
export interface TableOutline {
  name: string
  type: string
  columns: string[]
  indexes: number
  triggers: number
  /** With `keys`: the primary key's columns in key order, and the foreign keys the table declares. */
  primaryKey?: string[]
  foreignKeys?: ForeignKey[]
}

export const schemaApi = {
  meta: (dbId: string) => apiRequest<TableMeta[] | null>('GET', `${db(dbId)}/tables/meta`),
  outline: (dbId: string, signal?: AbortSignal) =>
    apiRequest<TableOutline[] | null>('GET', `${db(dbId)}/schema/outline`, undefined, signal),
  /** The outline with every table's keys, for the schema diagram. */
  outlineWithKeys: (dbId: string, signal?: AbortSignal) =>
    apiRequest<TableOutline[] | null>('GET', `${db(dbId)}/schema/outline?keys=true`, undefined, signal),
  /** The same list at once: names and kinds, no row counts. */
  kinds: (dbId: string, signal?: AbortSignal) =>
    apiRequest<TableMeta[] | null>('GET', `${db(dbId)}/tables/meta?rowCounts=false`, undefined, signal),
  columns: (dbId: string, tableName: string) =>
    apiRequest<ColumnInfo[] | null>('GET', `${table(dbId, tableName)}/schema`),
  indexes: (dbId: string, tableName: string, signal?: AbortSignal) =>
    apiRequest<unknown[] | null>('GET', `${table(dbId, tableName)}/indexes`, undefined, signal),
  triggers: (dbId: string, tableName: string) =>
    apiRequest<unknown[] | null>('GET', `${table(dbId, tableName)}/triggers`),
  ddl: (dbId: string, tableName: string, signal?: AbortSignal) =>
    apiRequest<{ sql: string }>('GET', `${table(dbId, tableName)}/ddl`, undefined, signal),
}

/** One change of structure, as the schema endpoints take it. */
export type SchemaOp =
  | 'createTable'
  | 'addColumn'
  | 'renameColumn'
  | 'dropColumn'
  | 'renameTable'
  | 'dropTable'
  | 'dropView'
  | 'createIndex'
  | 'dropIndex'

export interface ColumnSpec {
  name: string
  type: string
  primaryKey: boolean
  notNull: boolean
  unique: boolean
  /** SQL text of the default (a literal or an expression); null for none. */
  default: string | null
}

export interface SchemaChange {
  op: SchemaOp
  table?: string
  columns?: ColumnSpec[]
  column?: string
  newName?: string
  strict?: boolean
  withoutRowid?: boolean
  index?: { name: string; columns?: string[]; unique?: boolean; where?: string }
}

/** The statements of a change; destructive ones are applied only with confirm. */
export interface SchemaPlan {
  statements: string[]
  destructive: boolean
  rebuild: boolean
}

export const schemaEditApi = {
  preview: (dbId: string, change: SchemaChange, signal?: AbortSignal) =>
    apiRequest<SchemaPlan>('POST', `${db(dbId)}/schema/preview`, change, signal),
  apply: (dbId: string, change: SchemaChange, confirm: boolean) =>
    apiRequest<SchemaPlan>('POST', `${db(dbId)}/schema/apply`, { ...change, confirm }),
}

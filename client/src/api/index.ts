import { apiRequest } from './client'
import type {
  DatabaseInfo,
  DeleteResponse,
  ExportFormat,
  HistoryEntry,
  ListDirResponse,
  OpenDatabaseResponse,
  PlanResponse,
  QueryResponse,
  QueryRun,
  Row,
  RowKey,
  RowsQuery,
  RowsResponse,
  SavedQuery,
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

export const authApi = {
  me: () => apiRequest<User>('GET', '/auth/me'),
  logout: () => apiRequest<void>('GET', '/auth/logout'),
}

export const databaseApi = {
  open: (path: string) => apiRequest<OpenDatabaseResponse>('POST', '/api/databases/open', { path }),
  info: (dbId: string) => apiRequest<DatabaseInfo>('GET', `${db(dbId)}/info`),
}

export function rowsQueryString(query: RowsQuery): string {
  const params = new URLSearchParams()
  params.set('page', String(query.page))
  params.set('pageSize', String(query.pageSize))
  if (query.sortBy) params.set('sortBy', query.sortBy)
  params.set('sortOrder', query.sortOrder)
  if (query.filters.length > 0) params.set('filters', JSON.stringify(query.filters))
  for (const [column, text] of Object.entries(query.fields ?? {})) params.append(`f.${column}`, text)
  if (query.search) params.set('q', query.search)
  return params.toString()
}

export const tablesApi = {
  list: (dbId: string) => apiRequest<TableEntry[]>('GET', `${db(dbId)}/tables`),
  init: (dbId: string, tableName: string) => apiRequest<TableInitResponse>('GET', `${table(dbId, tableName)}/init`),
  rows: (dbId: string, tableName: string, query: RowsQuery, signal?: AbortSignal) =>
    apiRequest<RowsResponse>('GET', `${table(dbId, tableName)}/rows?${rowsQueryString(query)}`, undefined, signal),
  insertRow: (dbId: string, tableName: string, data: Row) =>
    apiRequest<void>('POST', `${table(dbId, tableName)}/rows`, { data }),
  updateRow: (dbId: string, tableName: string, data: Row, filters: RowKey) =>
    apiRequest<void>('PUT', `${table(dbId, tableName)}/rows`, { data, filters }),
  deleteRow: (dbId: string, tableName: string, filters: RowKey) =>
    apiRequest<DeleteResponse>('DELETE', `${table(dbId, tableName)}/rows`, { filters }),
}

export const settingsApi = {
  get: () => apiRequest<UserSettings>('GET', '/api/settings'),
  /** Sends only the field that changed; the server keeps everything else. */
  put: (change: { theme: string } | { locale: string }) => apiRequest<void>('PUT', '/api/settings', change),
}

export const filesApi = {
  list: (path: string) => apiRequest<ListDirResponse>('GET', `/api/files/list?path=${encodeURIComponent(path)}`),
  history: () => apiRequest<HistoryEntry[] | null>('GET', '/api/files/history'),
}

export const queryApi = {
  execute: (dbId: string, sql: string, confirm: boolean, signal?: AbortSignal) =>
    apiRequest<QueryResponse>('POST', `${db(dbId)}/query`, confirm ? { sql, confirm: true } : { sql }, signal),
  plan: (dbId: string, sql: string) => apiRequest<PlanResponse>('POST', `${db(dbId)}/query/plan`, { sql }),
  schema: (dbId: string, tableName: string) => apiRequest<ColumnInfo[] | null>('GET', `${table(dbId, tableName)}/schema`),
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
  save: (name: string, sql: string) => apiRequest<SavedQuery>('POST', '/api/queries/saved', { name, sql }),
  update: (id: string, change: { name?: string; sql?: string }) =>
    apiRequest<SavedQuery>('PUT', `/api/queries/saved/${encodeURIComponent(id)}`, change),
  remove: (id: string) => apiRequest<void>('DELETE', `/api/queries/saved/${encodeURIComponent(id)}`),
}

/** Address of the streamed export of a SELECT's result (CSV unless JSON is asked for). */
export function exportUrl(dbId: string, sql: string, format: ExportFormat = 'csv'): string {
  return `${db(dbId)}/export?format=${format}&sql=${encodeURIComponent(sql)}`
}

/** One table or view as the metadata listing describes it. */
export interface TableMeta {
  name: string
  rowCount: number
  type?: string
  withoutRowId?: boolean
  strict?: boolean
  editable?: boolean
}

export const schemaApi = {
  meta: (dbId: string) => apiRequest<TableMeta[] | null>('GET', `${db(dbId)}/tables/meta`),
  columns: (dbId: string, tableName: string) => apiRequest<ColumnInfo[] | null>('GET', `${table(dbId, tableName)}/schema`),
  indexes: (dbId: string, tableName: string) => apiRequest<unknown[] | null>('GET', `${table(dbId, tableName)}/indexes`),
  triggers: (dbId: string, tableName: string) => apiRequest<unknown[] | null>('GET', `${table(dbId, tableName)}/triggers`),
  ddl: (dbId: string, tableName: string) => apiRequest<{ sql: string }>('GET', `${table(dbId, tableName)}/ddl`),
}

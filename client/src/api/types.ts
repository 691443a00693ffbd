// Shapes of the server's answers as the client reads them. Integers may be
// bigint when they exceed the exact range of a JS number.

export type Integer = number | bigint

/** A cell value as the row listing and the query endpoint deliver it. */
export type CellValue = string | number | bigint | boolean | null

export type Row = Record<string, CellValue | undefined>

export interface User {
  id: string
  name: string
  role: string
}

export interface OpenDatabaseResponse {
  dbID: string
  name: string
  size: Integer
  tables: string[] | null
}

export interface DatabaseInfo {
  dbID: string
  name: string
  path: string
  size?: Integer
  sizeCategory: string
  tables: string[] | null
}

export interface TableEntry {
  name: string
  rowCount: Integer
}

export interface ColumnInfo {
  cid: number
  name: string
  type: string
  notNull: boolean
  defaultValue?: string
  primaryKey: boolean
  primaryKeyPos?: number
  hidden?: number
  generated?: boolean
  writable: boolean
}

export interface RowsResponse {
  columns: string[] | null
  rows: Row[] | null
  total: Integer
  page: number
  pageSize: number
}

export interface TableInitResponse {
  columns: ColumnInfo[] | null
  rows: RowsResponse
  indexes: unknown[] | null
  triggers: unknown[] | null
  error?: string
}

export interface FilterCondition {
  column: string
  operator: 'contains'
  value: string
}

export type RowKey = Record<string, CellValue>

export interface RowsQuery {
  page: number
  pageSize: number
  sortBy: string
  sortOrder: 'asc' | 'desc'
  filters: FilterCondition[]
}

export interface DeleteResponse {
  deleted: Integer
}

export interface UserSettings {
  theme?: string
  locale?: string
}

export interface FileEntry {
  name: string
  isDir: boolean
  size?: Integer
  ext?: string
}

export interface ListDirResponse {
  entries: FileEntry[] | null
  rootDir: string
  current: string
}

export interface HistoryEntry {
  name: string
  path: string
  openedAt?: Integer
}

export interface QueryResponse {
  columns?: string[] | null
  rows?: CellValue[][] | null
  affected?: Integer
  duration_ms?: Integer
  is_select?: boolean
  code?: string
  error?: string
}

export type ExportFormat = 'csv' | 'json'

// Shapes of the server's answers as the client reads them. Integers may be
// bigint when they exceed the exact range of a JS number.

export type Integer = number | bigint

/** A cell value as the row listing and the query endpoint deliver it. */
export type CellValue = string | number | bigint | boolean | null

/** A database file stored or created in the user's folder. */
export interface PlacedFile {
  status: 'created' | 'replaced'
  path: string
  size: Integer
}

/** What the row listing sends in place of a BLOB too big to travel inline. */
export interface BlobPlaceholder {
  blobSize: Integer
}

export type Row = Record<string, CellValue | BlobPlaceholder | undefined>

/** A BLOB cell of a listed page: its size and the media type of its bytes. */
export interface BlobInfo {
  size: number
  type: string
}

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
  /** The table's pages are damaged: the engine's words (rowCount is then 0). */
  countError?: string
}

/** A table as the client lists it: its exact row count once known. */
export interface ListedTable {
  name: string
  /** "table", "view" or "virtual", once the kinds are known. */
  type?: string
  rowCount?: Integer
  /** The table's pages are damaged: the engine's words. */
  countError?: string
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
  /** The values the column's CHECK constraint allows, when it lists them. */
  choices?: string[]
}

export interface RowsResponse {
  columns: string[] | null
  rows: Row[] | null
  total: Integer
  page: number
  pageSize: number
  /** The page's BLOB cells: row position, column, size in bytes, media type. */
  blobs?: [number, string, Integer, string][]
  /** Date-time cells written in RFC 3339 form: row position, column, the text the file holds. */
  dateTexts?: [number, string, string][]
}

/** Whether the engine enforces foreign keys on an open database. */
export interface ForeignKeySetting {
  enforced: boolean
  /** Some table of the file declares a foreign key. */
  declared: boolean
  /** The user chose; otherwise `enforced` follows `declared`. */
  chosen: boolean
  /** Just switched on: the rows that already point at nothing, per table and the table they point into. */
  violations?: ForeignKeyViolation[]
}

export interface ForeignKeyViolation {
  table: string
  parent: string
  count: Integer
}

/** A foreign key: `columns` of `table` point at `refColumns` of `refTable`. */
export interface ForeignKey {
  table: string
  columns: string[]
  refTable: string
  refColumns: string[]
}

/** A column's most frequent values under the listing's filter. */
export interface Facet {
  column: string
  values: { value: CellValue; count: Integer }[]
  /** Rows holding a value that is not listed. */
  others: Integer
}

export interface TableInitResponse {
  columns: ColumnInfo[] | null
  rows: RowsResponse
  indexes: unknown[] | null
  triggers: unknown[] | null
  error?: string
  /** No declared key: each row carries "rowid", and writes address it by that. */
  keyedByRowid?: boolean
  view?: boolean
  /** A view's writes its INSTEAD OF triggers carry out. */
  insteadOf?: ('insert' | 'update' | 'delete')[]
}

export interface FilterCondition {
  column: string
  operator: 'contains'
  value: string
}

export type RowKey = Record<string, CellValue>

/** One key of a row listing's sort. */
export interface SortKey {
  column: string
  order: 'asc' | 'desc'
}

export interface RowsQuery {
  page: number
  pageSize: number
  /** First key first; one key goes as sortBy and sortOrder, several as "sort" parameters. */
  sort: SortKey[]
  filters: FilterCondition[]
  /** Filter field texts that use an operator, by column: sent as "f.<column>". */
  fields?: Record<string, string>
  /** Text searched for in every text column: sent as "q". */
  search?: string
}

export interface DeleteResponse {
  deleted: Integer
}

export interface UpdateResponse {
  updated: Integer
}

/** POST …/rows/batch: updates by key, then deletes by key, in one transaction. */
/** The values the user saw for the columns a write changes (for a delete, the row as shown). */
export type Expected = Record<string, unknown>

export interface RowBatch {
  updates?: { data: Record<string, CellValue>; filters: RowKey; expected?: Expected }[]
  deletes?: { filters: RowKey; expected?: Expected }[]
}

/** One column of a refused write: what the user saw, what the file holds now, what was to be written. */
export interface EditConflict {
  column: string
  saw: unknown
  now: unknown
  wanted: unknown
}

/** A commit to a followed file, as the events stream tells it. */
export interface ChangeNotice {
  seq: number
  at: number
  /** The tables written through this server; empty: unknown, anything may have changed. */
  tables: string[]
  /** Another program committed. */
  outside: boolean
  schema: boolean
}

export interface RowBatchResponse {
  updated: Integer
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
  /** Blob cells of a query: row, column and size in bytes. */
  blobs?: [number, number, number][]
  /** Date-time cells written in RFC 3339 form: row, column, the text the file holds. */
  dateTexts?: [number, number, string][]
  /** The rows stop early: the answer reached its size limit (the export has none). */
  truncated?: boolean
  code?: string
  error?: string
}

/** One run of the SQL console, as the user's history keeps it. */
export interface QueryRun {
  sql: string
  path: string
  at: number
  duration_ms: number
  rows?: number
  affected?: number
  error?: string
}

export interface SavedQuery {
  id: string
  name: string
  sql: string
  createdAt: number
  updatedAt: number
  /** The chart drawn of its result, as the chart panel's settings; absent when none was saved. */
  chart?: Record<string, unknown>
}

export interface PlanNode {
  id: number
  parent: number
  detail: string
  full_scan?: boolean
  table?: string
  rows?: number
  rows_capped?: boolean
  large?: boolean
}

export interface PlanResponse {
  plan: PlanNode[]
  duration_ms: number
}

export type ExportFormat = 'csv' | 'json' | 'sql'

/** A value of a recorded row: JSON as stored, a BLOB by its size, a column the change set does not carry. */
export type ChangeValue = null | number | bigint | string | { blob: Integer } | { unknown: true }

export type ChangeKind =
  | 'insert'
  | 'update'
  | 'delete'
  | 'batch'
  | 'cell'
  | 'command'
  | 'import'
  | 'undo'
  | 'redo'
  | 'structure'
  | 'restore'
  /** A commit by another program, seen by the file's watcher (never undoable). */
  | 'outside'

/** One recorded change of a file (GET …/changes). */
export interface ChangeItem {
  id: number
  at: number
  user: { id: string; name: string }
  kind: ChangeKind
  tables: string[]
  rows: number
  sql?: string
  target?: number
  unrecorded?: string[]
  structure?: boolean
  tooBig?: boolean
  restorable?: boolean
  undoable: boolean
  undone: boolean
}

export interface ChangeList {
  changes: ChangeItem[]
  maxChanges: number
  maxBytes: number
  /** The largest file of which a copy is kept before a change of structure. */
  maxSnapshotBytes: number
}

export interface ChangeRow {
  table: string
  op: 'insert' | 'update' | 'delete'
  columns: string[]
  primaryKey: boolean[]
  changed: boolean[]
  before: ChangeValue[] | null
  after: ChangeValue[] | null
}

export interface ChangeDetail {
  change: ChangeItem
  rows: ChangeRow[]
}

/** A row that stopped an undo or redo: as the change expects it, and as the file has it. */
export interface ChangeConflict {
  table: string
  kind: 'changed' | 'missing' | 'exists' | 'constraint' | 'foreign_key' | 'structure'
  columns: string[]
  expected: ChangeValue[]
  current: ChangeValue[]
}

/** The answer of an undo or redo: done (the new record's id), or refused for these conflicts. */
export type ReplayAnswer = { id: number; conflicts?: undefined } | { id?: undefined; conflicts: ChangeConflict[] }

import type { BlobInfo, BlobPlaceholder, CellValue, ColumnInfo, Row, RowKey } from '@/api/types'

// The row form of the table screen: which kind of field a column gets, what
// the field starts with, and how its value is sent.

export type FieldKind = 'bool' | 'number' | 'text'

/**
 * A form value: a checkbox holds a boolean; a number field the text typed
 * ("" means NULL); a text field the text typed, or null while it still
 * stands for a NULL it was given.
 */
export type FieldValue = boolean | string | null

export function fieldKind(declaredType: string | undefined): FieldKind {
  const type = (declaredType ?? '').toUpperCase()
  if (type === 'BOOLEAN' || type === 'BOOL') return 'bool'
  if (type.includes('INT') || type.includes('REAL')) return 'number'
  if (['NUMERIC', 'FLOAT', 'DOUBLE', 'DECIMAL'].includes(type)) return 'number'
  return 'text'
}

/** Writable, not generated and not hidden. */
export function isEditable(column: ColumnInfo): boolean {
  return column.writable === true && column.generated !== true && !column.hidden
}

const NUMBER_LITERAL = /^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$/

/** A default that is a plain literal, unwrapped; null for NULL and expressions. */
function literalDefault(defaultValue: string | undefined): string | null {
  if (defaultValue === undefined) return null
  const text = defaultValue.trim()
  if (NUMBER_LITERAL.test(text)) return text.replace(/^\+/, '')
  const quoted = /^'((?:[^']|'')*)'$/.exec(text)
  if (quoted) return (quoted[1] ?? '').replace(/''/g, "'")
  return null
}

/** The listing's stand-in for a BLOB too big to send inline. */
export function isBlobPlaceholder(value: unknown): value is BlobPlaceholder {
  return typeof value === 'object' && value !== null && 'blobSize' in value
}

function cellText(value: CellValue | BlobPlaceholder | undefined): string | null {
  if (value === null || value === undefined || isBlobPlaceholder(value)) return null
  return String(value)
}

/**
 * Whether a field is a file field: the cell holds a BLOB, or the column is
 * declared BLOB or without a type (where files usually go).
 */
export function isFileField(column: ColumnInfo, blob: BlobInfo | undefined): boolean {
  if (blob) return true
  const type = (column.type ?? '').trim().toUpperCase()
  return type === '' || type.includes('BLOB')
}

function truthy(value: unknown): boolean {
  if (typeof value === 'string') return ['1', 'true'].includes(value.trim().toLowerCase())
  if (typeof value === 'bigint') return value !== 0n
  return Boolean(value)
}

/**
 * The starting value of a field: the row's own value when it has the column,
 * else the column's default when that is a literal (shown as the placeholder
 * otherwise), else empty.
 */
export function initialValue(column: ColumnInfo, row: Row | null): FieldValue {
  const kind = fieldKind(column.type)
  const has = row !== null && Object.prototype.hasOwnProperty.call(row, column.name)
  const source = has ? cellText(row[column.name]) : literalDefault(column.defaultValue)
  if (kind === 'bool') return has ? truthy(row?.[column.name]) : truthy(source)
  if (kind === 'number') return source ?? ''
  return source
}

/** The value sent for a field; integers beyond 2^53 stay exact as bigint. */
export function sentValue(kind: FieldKind, value: FieldValue): CellValue {
  if (kind === 'bool') return value === true
  if (kind === 'number') {
    const text = typeof value === 'string' ? value.trim() : ''
    if (!text) return null
    if (/^-?\d+$/.test(text) && !Number.isSafeInteger(Number(text))) return BigInt(text)
    const number = Number(text)
    return Number.isFinite(number) ? number : null
  }
  return value === null ? null : String(value)
}

/**
 * A textarea reports its text with every line break as "\n". When the value
 * it was given broke all of its lines with "\r\n", the typed text gets
 * them back, so an edit changes only what the user changed.
 */
export function keepLineBreaks(original: FieldValue, typed: string): string {
  if (typeof original !== 'string' || !original.includes('\r\n') || /(^|[^\r])\n/.test(original)) return typed
  return typed.replace(/\r?\n/g, '\r\n')
}

export type FormValues = Record<string, FieldValue>

function dataOf(columns: ColumnInfo[], form: FormValues): Row {
  const data: Row = {}
  for (const column of columns) data[column.name] = sentValue(fieldKind(column.type), form[column.name] ?? null)
  return data
}

/** A new row: every editable column, primary key included. */
export function insertData(columns: ColumnInfo[], form: FormValues): Row {
  return dataOf(columns.filter(isEditable), form)
}

function keyValue(value: Row[string]): CellValue {
  return value === undefined || isBlobPlaceholder(value) ? null : value
}

/**
 * An edited row: the editable non-key columns whose value the user changed,
 * addressed by the editable key columns with the values the row was loaded
 * with (a key changed in the form is not sent). A cell the user left alone
 * is never sent, so its value and storage class stay as they are; BLOB cells
 * (`blobColumns`) change only through their own file controls. `data` is
 * empty when nothing changed. Null when the table has no editable non-key
 * column or no key.
 */
export function updateRequest(
  columns: ColumnInfo[],
  form: FormValues,
  row: Row,
  blobColumns: ReadonlySet<string> = new Set(),
): { data: Row; key: RowKey } | null {
  const editable = columns.filter((c) => isEditable(c) && !c.primaryKey)
  const key = rowKey(columns, row)
  if (editable.length === 0 || !key) return null
  const data: Row = {}
  for (const column of editable) {
    if (blobColumns.has(column.name) || isBlobPlaceholder(row[column.name])) continue
    const kind = fieldKind(column.type)
    const after = sentValue(kind, form[column.name] ?? null)
    if (after !== sentValue(kind, initialValue(column, row))) data[column.name] = after
  }
  return { data, key }
}

/** The editable key columns with the row's values; null when there are none. */
export function rowKey(columns: ColumnInfo[], row: Row): RowKey | null {
  const key: RowKey = {}
  for (const column of columns) {
    if (isEditable(column) && column.primaryKey && Object.prototype.hasOwnProperty.call(row, column.name)) {
      key[column.name] = keyValue(row[column.name])
    }
  }
  return Object.keys(key).length > 0 ? key : null
}

/** The key a deletion is addressed by: every writable key column; null when there is none. */
export function deleteKey(columns: ColumnInfo[], row: Row): RowKey | null {
  const key: RowKey = {}
  for (const column of columns) {
    if (column.primaryKey && column.writable) key[column.name] = keyValue(row[column.name])
  }
  return Object.keys(key).length > 0 ? key : null
}

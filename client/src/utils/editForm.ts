import type { BlobInfo, BlobPlaceholder, CellValue, ColumnInfo, Row, RowKey } from '@/api/types'
import { columnDateForm, type DateForm, dateFormOf, declaredDateForm } from '@/utils/dateText'

// The row form of the table screen: which kind of field a column gets, what
// the field starts with, and how its value is sent.

/** The grid's kind of a declared type, by which a text typed into a cell is read. */
export type FieldKind = 'bool' | 'number' | 'text'

/**
 * A form value: a checkbox holds a boolean, any field null for NULL, every
 * other field the text typed (a date field the text as the file stores it).
 */
export type FieldValue = boolean | string | null

export function fieldKind(declaredType: string | undefined): FieldKind {
  const type = (declaredType ?? '').toUpperCase()
  if (type === 'BOOLEAN' || type === 'BOOL') return 'bool'
  if (type.includes('INT') || type.includes('REAL')) return 'number'
  if (['NUMERIC', 'FLOAT', 'DOUBLE', 'DECIMAL'].includes(type)) return 'number'
  return 'text'
}

export type Affinity = 'integer' | 'text' | 'blob' | 'real' | 'numeric'

/** The affinity SQLite gives a column of this declared type: its rules, in their order. */
export function affinity(declaredType: string | undefined): Affinity {
  const type = (declaredType ?? '').toUpperCase()
  if (type.includes('INT')) return 'integer'
  if (type.includes('CHAR') || type.includes('CLOB') || type.includes('TEXT')) return 'text'
  if (type.includes('BLOB') || type.trim() === '') return 'blob'
  if (type.includes('REAL') || type.includes('FLOA') || type.includes('DOUB')) return 'real'
  return 'numeric'
}

export type FormKind = 'bool' | 'number' | 'date' | 'choice' | 'text'

/** How the form edits one column of one row. */
export interface FormField {
  kind: FormKind
  affinity: Affinity
  /** The column takes NULL, so the field offers it. */
  nullable: boolean
  /** A date field: the form the picker's values are written in. */
  dateForm?: DateForm
  /** A choice field: the allowed values, and the row's own when it is none of them. */
  choices?: string[]
  /** A text field whose value holds line breaks: it starts on several lines. */
  multiline?: boolean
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
 * The field of `column` for a row holding `value` (undefined for a new
 * row). A column with allowed values gets a choice list. A date column gets
 * a picker unless its value is one a picker cannot show (a number, a time
 * zone, another spelling): that one gets a plain field. A new or NULL date
 * takes the form of the column's `others` values.
 */
export function formField(column: ColumnInfo, value: Row[string], others: Iterable<unknown> = []): FormField {
  const base = { affinity: affinity(column.type), nullable: !column.notNull && !column.primaryKey }
  const text = cellText(value)
  if (fieldKind(column.type) === 'bool') return { ...base, kind: 'bool' }
  if (column.choices && column.choices.length > 0) {
    const choices = text === null || column.choices.includes(text) ? column.choices : [...column.choices, text]
    return { ...base, kind: 'choice', choices }
  }
  const declared = declaredDateForm(column.type)
  if (declared) {
    if (value === null || value === undefined)
      return { ...base, kind: 'date', dateForm: columnDateForm(declared, others) }
    const own = typeof value === 'string' ? dateFormOf(value) : null
    if (own) return { ...base, kind: 'date', dateForm: own }
  } else if (base.affinity !== 'text' && base.affinity !== 'blob') {
    return { ...base, kind: 'number' }
  }
  return { ...base, kind: 'text', multiline: text !== null && /[\r\n]/.test(text) }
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
 * otherwise), else NULL (a new row's checkbox starts unticked).
 */
export function initialValue(column: ColumnInfo, row: Row | null): FieldValue {
  const has = row !== null && Object.prototype.hasOwnProperty.call(row, column.name)
  const source = has ? cellText(row[column.name]) : literalDefault(column.defaultValue)
  if (fieldKind(column.type) !== 'bool') return source
  if (has && source === null) return null
  return truthy(has ? row[column.name] : source)
}

/** Reads as a number in SQL: digits with an optional sign, point and exponent. */
export function isNumberText(text: string): boolean {
  return NUMBER_LITERAL.test(text.trim())
}

function numberOf(text: string): number | bigint {
  const trimmed = text.trim().replace(/^\+/, '')
  if (/^-?\d+$/.test(trimmed) && !Number.isSafeInteger(Number(trimmed))) return BigInt(trimmed)
  return Number(trimmed)
}

/**
 * The value sent for a field. A number field sends what reads as a number
 * as one (integers beyond 2^53 exact as bigint), an empty text as NULL, and
 * any other text as the text, which SQLite stores as text. A choice of a
 * numeric column that reads as a number goes as one, as the CHECK lists it.
 */
export function sentValue(field: Pick<FormField, 'kind' | 'affinity'>, value: FieldValue): CellValue {
  if (value === null) return null
  if (field.kind === 'bool') return value === true
  const text = String(value)
  if (field.kind === 'number') {
    if (!text.trim()) return null
    return isNumberText(text) ? numberOf(text) : text
  }
  if (field.kind === 'choice' && field.affinity !== 'text' && field.affinity !== 'blob' && isNumberText(text)) {
    return numberOf(text)
  }
  return text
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

/**
 * What a field holds once the user typed `typed` into it. An emptied
 * number, date or choice is NULL. An emptied text is NULL where the column
 * takes NULL (the user may pick empty text instead), else empty text. A
 * text keeps the line breaks of the value it started from.
 */
export function typedValue(field: FormField, original: FieldValue, typed: string): FieldValue {
  if (field.kind !== 'text') return typed === '' ? null : typed
  if (typed === '') return field.nullable ? null : ''
  return keepLineBreaks(original, typed)
}

export interface KeyPress {
  key: string
  ctrlKey?: boolean
  metaKey?: boolean
  shiftKey?: boolean
  altKey?: boolean
  isComposing?: boolean
}

/**
 * Whether a key pressed in a field saves the form: Enter in a one-line
 * field, Ctrl/Cmd+Enter in any; never while an input method composes.
 */
export function savesForm(multiline: boolean, press: KeyPress): boolean {
  if (press.key !== 'Enter' || press.isComposing) return false
  if (press.ctrlKey || press.metaKey) return true
  return !multiline && !press.shiftKey && !press.altKey
}

export type FormValues = Record<string, FieldValue>

function dataOf(columns: ColumnInfo[], form: FormValues): Row {
  const data: Row = {}
  for (const column of columns) data[column.name] = sentValue(formField(column, undefined), form[column.name] ?? null)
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
    const field = formField(column, row[column.name])
    const after = sentValue(field, form[column.name] ?? null)
    if (after !== sentValue(field, initialValue(column, row))) data[column.name] = after
  }
  return { data, key }
}

/**
 * The number columns that `data` (a row's values as sent) fills with text,
 * which SQLite stores as text: the user confirms that first.
 */
export function textForNumbers(columns: ColumnInfo[], data: Row, row: Row | null): string[] {
  return columns
    .filter((c) => typeof data[c.name] === 'string' && formField(c, row?.[c.name]).kind === 'number')
    .map((c) => c.name)
}

/** The editable key columns with the row's values; null when there are none. */
export function rowKey(columns: ColumnInfo[], row: Row): RowKey | null {
  const key: RowKey = {}
  for (const column of columns) {
    if (isEditable(column) && column.primaryKey && Object.prototype.hasOwnProperty.call(row, column.name)) {
      key[column.name] = keyValue(row[column.name])
    }
  }
  return Object.keys(key).length > 0 ? key : rowidKey(columns, row)
}

/**
 * A row of a table without a declared key is addressed by its row id, which
 * the listing adds to each such row as "rowid" (no column has that name).
 */
function rowidKey(columns: ColumnInfo[], row: Row): RowKey | null {
  const id = row.rowid
  if (id === undefined || id === null || typeof id === 'object' || columns.some((c) => c.name === 'rowid')) return null
  return { rowid: id }
}

/** The key a deletion is addressed by: every writable key column; null when there is none. */
export function deleteKey(columns: ColumnInfo[], row: Row): RowKey | null {
  const key: RowKey = {}
  for (const column of columns) {
    if (column.primaryKey && column.writable) key[column.name] = keyValue(row[column.name])
  }
  return Object.keys(key).length > 0 ? key : rowidKey(columns, row)
}

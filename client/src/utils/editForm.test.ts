import { describe, expect, it } from 'vitest'
import type { ColumnInfo, Row } from '@/api/types'
import { dateFormOf, ISO_DATE, ISO_DATE_TIME, pickerValue, storedText } from './dateText'
import {
  affinity,
  deleteKey,
  type FieldValue,
  type FormValues,
  fieldKind,
  formField,
  initialValue,
  insertData,
  isEditable,
  keepLineBreaks,
  savesForm,
  sentValue,
  textForNumbers,
  typedValue,
  updateRequest,
} from './editForm'

let cid = 0
function col(name: string, extra: Partial<ColumnInfo> = {}): ColumnInfo {
  return { cid: cid++, name, type: 'TEXT', notNull: false, primaryKey: false, writable: true, ...extra }
}

const id = col('id', { type: 'INTEGER', primaryKey: true })
const name = col('name')
const score = col('score', { type: 'REAL' })
const flag = col('flag', { type: 'BOOLEAN' })
const full = col('full', { generated: true, writable: false })
const hiddenCol = col('h', { hidden: 1 })
const users = [id, name, score, flag, full, hiddenCol]

describe('form fields', () => {
  it.each([
    ['INT', 'integer'],
    ['BIGINT', 'integer'],
    // INT is looked for first: SQLite's own example of a surprising affinity.
    ['FLOATING POINT', 'integer'],
    ['VARCHAR(20)', 'text'],
    ['CLOB', 'text'],
    ['BLOB', 'blob'],
    ['', 'blob'],
    ['REAL', 'real'],
    ['DOUBLE PRECISION', 'real'],
    ['FLOAT', 'real'],
    ['DECIMAL(10,2)', 'numeric'],
    ['BOOLEAN', 'numeric'],
    ['DATETIME', 'numeric'],
  ] as const)('%s has %s affinity', (type, expected) => {
    expect(affinity(type)).toBe(expected)
  })

  it.each<[string, Partial<ColumnInfo>, Row[string], unknown[], object]>([
    ['an INTEGER', { type: 'INTEGER' }, 3, [], { kind: 'number', nullable: true }],
    ['a NUMERIC with a size', { type: 'DECIMAL(10,2)' }, 1.5, [], { kind: 'number' }],
    ['a NOT NULL text', { notNull: true }, 'x', [], { kind: 'text', nullable: false, multiline: false }],
    ['a primary key', { primaryKey: true }, 'k', [], { nullable: false }],
    ['a text with line breaks', {}, 'a\r\nb', [], { kind: 'text', multiline: true }],
    ['a BOOLEAN', { type: 'BOOLEAN' }, 1, [], { kind: 'bool' }],
    ['a DATE holding a day', { type: 'DATE' }, '1775-12-16', [], { kind: 'date', dateForm: ISO_DATE }],
    [
      'a DATE holding a day and time',
      { type: 'DATE' },
      '1800-01-01 10:00',
      [],
      { kind: 'date', dateForm: { time: true, separator: ' ', seconds: false } },
    ],
    [
      'a DATETIME written with a T',
      { type: 'DATETIME' },
      '2024-01-05T10:30',
      [],
      { kind: 'date', dateForm: { time: true, separator: 'T', seconds: false } },
    ],
    ['a TIMESTAMP holding a unix time', { type: 'TIMESTAMP' }, 1704450600, [], { kind: 'text' }],
    ['a DATE holding other text', { type: 'DATE' }, 'yesterday', [], { kind: 'text' }],
    [
      'a NULL DATE among other values',
      { type: 'DATE' },
      null,
      [null, 'soon', '2024-01-05 10:30:00'],
      { kind: 'date', dateForm: ISO_DATE_TIME },
    ],
    ['a new TIMESTAMP', { type: 'TIMESTAMP' }, undefined, [], { kind: 'date', dateForm: ISO_DATE_TIME }],
    ['a new DATE', { type: 'date' }, undefined, [], { kind: 'date', dateForm: ISO_DATE }],
    [
      'a column with allowed values',
      { choices: ['new', 'done'] },
      'lost',
      [],
      { kind: 'choice', choices: ['new', 'done', 'lost'] },
    ],
  ])('%s gets its field', (_case, column, value, others, expected) => {
    expect(formField(col('c', column), value, others)).toMatchObject(expected)
  })

  it('keeps the grid kinds for typed cells', () => {
    expect(['BOOL', 'BIGINT', 'DOUBLE', 'DECIMAL(10,2)', ''].map(fieldKind)).toEqual([
      'bool',
      'number',
      'number',
      'text',
      'text',
    ])
  })

  it('is editable only when writable, not generated and not hidden', () => {
    expect(users.map(isEditable)).toEqual([true, true, true, true, false, false])
  })

  it.each([
    ['an emptied number field', 'number', '', null],
    ['a typed decimal', 'number', ' 2.50', 2.5],
    ['an integer beyond 2^53', 'number', '9007199254740993', BigInt('9007199254740993')],
    ['text in a number field, as typed', 'number', '0x10 ', '0x10 '],
    ['a checkbox', 'bool', false, false],
    ['a NULL checkbox', 'bool', null, null],
    ['an untouched NULL text', 'text', null, null],
    ['an emptied text', 'text', '', ''],
    ['a choice of an integer column', 'choice', '2', 2],
  ] as const)('sends %s as given', (_case, kind, value, sent) => {
    expect(sentValue({ kind, affinity: kind === 'text' ? 'text' : 'integer' }, value)).toEqual(sent)
  })

  it('starts from the row, else from a literal default', () => {
    const big = BigInt('9007199254740993')
    expect(initialValue(id, { id: big })).toBe('9007199254740993')
    expect(initialValue(name, { name: null })).toBeNull()
    expect(initialValue(flag, { flag: 1 })).toBe(true)
    expect(initialValue(flag, { flag: null })).toBeNull()
    expect(initialValue(flag, null)).toBe(false)
    expect(initialValue(col('n', { type: 'INTEGER', defaultValue: '0' }), null)).toBe('0')
    expect(initialValue(col('s', { defaultValue: "'it''s'" }), null)).toBe("it's")
    expect(initialValue(col('t', { defaultValue: 'CURRENT_TIMESTAMP' }), null)).toBeNull()
    expect(initialValue(col('b', { type: 'BOOL', defaultValue: '1' }), null)).toBe(true)
    expect(initialValue(score, null)).toBeNull()
  })
})

describe('editing a row in the form', () => {
  const note = col('note')
  const title = col('title', { notNull: true })
  const level = col('level', { type: 'INTEGER', choices: ['1', '2', '3'] })
  const born = col('born', { type: 'DATETIME' })
  const day = col('day', { type: 'DATE' })
  const columns = [id, note, title, score, flag, level, born, day]
  const row: Row = {
    id: 7,
    note: 'x',
    title: 'Emma',
    score: 3,
    flag: null,
    level: 2,
    born: '2024-01-05 10:30:00',
    day: '2024-01-05',
  }
  const field = (name: string) =>
    formField(
      columns.find((c) => c.name === name)!,
      row[name],
    )
  const typed = (name: string, text: string) =>
    typedValue(
      field(name),
      initialValue(
        columns.find((c) => c.name === name)!,
        row,
      ),
      text,
    )
  const picked = (name: string, value: string) => storedText(value, field(name).dateForm!)

  it.each<[string, FormValues, Row]>([
    ['NULL set with its toggle', { note: null }, { note: null }],
    ['a nullable text emptied, which is NULL', { note: typed('note', '') }, { note: null }],
    ['empty text picked instead of NULL', { note: '' }, { note: '' }],
    ['a NOT NULL text emptied, which is empty text', { title: typed('title', '') }, { title: '' }],
    ['a number emptied, which is NULL', { score: typed('score', '') }, { score: null }],
    ['text typed into a number field, sent as text', { score: typed('score', 'abc') }, { score: 'abc' }],
    ['a NULL checkbox ticked', { flag: true }, { flag: true }],
    ['another allowed value, as the number it is', { level: '3' }, { level: 3 }],
    [
      'a date-time picked, in the stored form',
      { born: picked('born', '2024-02-01T11:45') },
      { born: '2024-02-01 11:45:00' },
    ],
    ['a day picked', { day: picked('day', '2024-02-29') }, { day: '2024-02-29' }],
    ['a date cleared, which is NULL', { day: typed('day', '') }, { day: null }],
  ])('%s', (_case, changes, sent) => {
    const untouched = Object.fromEntries(columns.map((c) => [c.name, initialValue(c, row)]))
    expect(updateRequest(columns, { ...untouched, ...changes }, row)).toEqual({ data: sent, key: { id: 7 } })
  })

  it('asks before storing text in a number column, and only for a changed one', () => {
    const stored = { ...row, score: 'n/a' }
    const untouched = Object.fromEntries(columns.map((c) => [c.name, initialValue(c, stored)]))
    expect(updateRequest(columns, untouched, stored)?.data).toEqual({})
    const data = updateRequest(columns, { ...untouched, score: 'abc', note: 'text' }, stored)!.data
    expect(textForNumbers(columns, data, stored)).toEqual(['score'])
    expect(textForNumbers(columns, insertData(columns, { id: '8', score: '1e3', level: '1' }), null)).toEqual([])
  })
})

describe('dates in their stored form', () => {
  it.each([
    ['2024-01-05 10:30:00', '2024-01-05T10:30:00', '2024-02-01T11:45', '2024-02-01 11:45:00'],
    ['2024-01-05 10:30:00', '2024-01-05T10:30:00', '2024-02-01T11:45:30', '2024-02-01 11:45:30'],
    ['2024-01-05T10:30', '2024-01-05T10:30', '2024-02-01T11:45', '2024-02-01T11:45'],
    ['1800-01-01 10:00', '1800-01-01T10:00', '1800-01-02T09:05', '1800-01-02 09:05'],
    ['2024-01-05', '2024-01-05', '2023-12-31', '2023-12-31'],
    ['2024-01-05', '2024-01-05', '', null],
  ])('%s shows as %s; %s picked is written %s', (stored, shown, picked, written) => {
    const form = dateFormOf(stored)!
    expect(pickerValue(stored, form)).toBe(shown)
    expect(storedText(picked, form)).toBe(written)
  })

  it.each([
    '2024-02-30',
    '2024-13-01',
    '2024-01-05 24:00',
    '2024-01-05T10:30:00Z',
    '2024-01-05 10:30:00.5',
    '1704450600',
    '',
  ])('%j is no text a picker can show', (text) => {
    expect(dateFormOf(text)).toBeNull()
  })
})

describe('keys in a field', () => {
  it.each<[string, boolean, Parameters<typeof savesForm>[1], boolean]>([
    ['Enter in a one-line field', false, { key: 'Enter' }, true],
    ['Enter while an input method composes', false, { key: 'Enter', isComposing: true }, false],
    ['Shift+Enter in a one-line field', false, { key: 'Enter', shiftKey: true }, false],
    ['Enter in a multi-line field', true, { key: 'Enter' }, false],
    ['Ctrl+Enter in a multi-line field', true, { key: 'Enter', ctrlKey: true }, true],
    ['Cmd+Enter in a multi-line field', true, { key: 'Enter', metaKey: true }, true],
    ['Tab', false, { key: 'Tab' }, false],
  ])('%s saves: %s', (_case, multiline, press, saves) => {
    expect(savesForm(multiline, press)).toBe(saves)
  })
})

describe('save requests', () => {
  const row = { id: BigInt('9007199254740993'), name: 'old', score: 1, flag: 0, full: 'x', h: 'y' }
  const form: Record<string, FieldValue> = { id: '1', name: 'new', score: '', flag: true, full: 'z', h: 'w' }

  it('updates the editable non-key columns, addressed by the key as loaded', () => {
    expect(updateRequest(users, form, row)).toEqual({
      data: { name: 'new', score: null, flag: true },
      key: { id: BigInt('9007199254740993') },
    })
  })

  it('sends only the cells the user changed, never an untouched blob', () => {
    const data = col('data', { type: 'BLOB' })
    const note = col('note', { type: '' })
    const columns = [id, name, score, flag, data, note]
    const loaded = { id: 7, name: 'same', score: 2, flag: 1, data: '\u0000\u00ff', note: { blobSize: 70000 } }
    const untouched = Object.fromEntries(columns.map((c) => [c.name, initialValue(c, loaded)]))
    expect(updateRequest(columns, untouched, loaded, new Set(['data']))).toEqual({ data: {}, key: { id: 7 } })
    // "2.0" is the number it was; a changed name and a cleared flag are sent.
    const edited = { ...untouched, name: 'other', score: '2.0', flag: false }
    expect(updateRequest(columns, edited, loaded, new Set(['data']))).toEqual({
      data: { name: 'other', flag: false },
      key: { id: 7 },
    })
  })

  it('inserts every editable column, key included', () => {
    expect(insertData(users, form)).toEqual({ id: 1, name: 'new', score: null, flag: true })
  })

  it.each([
    ['no primary key', [name, score]],
    ['only generated non-key columns', [id, full]],
    ['a read-only object', [col('a', { writable: false, primaryKey: true }), col('b', { writable: false })]],
  ])('refuses an update of a table with %s', (_case, columns) => {
    expect(updateRequest(columns, { a: 'x', b: 'y', name: 'x', score: '1' }, { id: 1, a: 1, b: 2 })).toBeNull()
  })

  it('deletes by every writable key column, or not at all', () => {
    const a = col('a', { primaryKey: true })
    const b = col('b', { primaryKey: true, type: 'INTEGER' })
    expect(deleteKey([a, b, name], { a: 'x', b: 2, name: 'n' })).toEqual({ a: 'x', b: 2 })
    expect(deleteKey([name, score], { name: 'n' })).toBeNull()
    expect(deleteKey([col('v', { primaryKey: true, writable: false })], { v: 1 })).toBeNull()
  })
})

describe('line breaks of a typed text', () => {
  it.each([
    ['a\r\nb', 'a\nb\nc', 'a\r\nb\r\nc'],
    ['a\nb', 'a\nb\nc', 'a\nb\nc'],
    ['mixed\r\nand\nlone', 'x\ny', 'x\ny'],
    [null, 'x\ny', 'x\ny'],
    ['one line', 'two\nlines', 'two\nlines'],
    ['\tlead\r\ntrail  ', '\tlead\ntrail  !', '\tlead\r\ntrail  !'],
  ])('given %j, typed %j keeps %j', (original, typed, kept) => {
    expect(keepLineBreaks(original, typed)).toBe(kept)
  })
})

import { describe, expect, it } from 'vitest'
import type { ColumnInfo } from '@/api/types'
import {
  deleteKey,
  fieldKind,
  initialValue,
  insertData,
  isEditable,
  keepLineBreaks,
  sentValue,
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
    ['BOOLEAN', 'bool'],
    ['bool', 'bool'],
    ['INTEGER', 'number'],
    ['BIGINT', 'number'],
    ['REAL', 'number'],
    ['NUMERIC', 'number'],
    ['FLOAT', 'number'],
    ['DOUBLE', 'number'],
    ['DECIMAL', 'number'],
    ['DECIMAL(10,2)', 'text'],
    ['VARCHAR(20)', 'text'],
    ['', 'text'],
  ])('%s gives a %s field', (type, kind) => {
    expect(fieldKind(type)).toBe(kind)
  })

  it('is editable only when writable, not generated and not hidden', () => {
    expect(users.map(isEditable)).toEqual([true, true, true, true, false, false])
  })

  it.each([
    ['an emptied number field', 'number', '', null],
    ['a typed decimal', 'number', '2.50', 2.5],
    ['an integer beyond 2^53', 'number', '9007199254740993', BigInt('9007199254740993')],
    ['a checkbox', 'bool', false, false],
    ['an untouched NULL text', 'text', null, null],
    ['an emptied text', 'text', '', ''],
  ] as const)('sends %s as given', (_case, kind, value, sent) => {
    expect(sentValue(kind, value)).toEqual(sent)
  })

  it('starts from the row, else from a literal default', () => {
    const big = BigInt('9007199254740993')
    expect(initialValue(id, { id: big })).toBe('9007199254740993')
    expect(initialValue(name, { name: null })).toBeNull()
    expect(initialValue(flag, { flag: 1 })).toBe(true)
    expect(initialValue(col('n', { type: 'INTEGER', defaultValue: '0' }), null)).toBe('0')
    expect(initialValue(col('s', { defaultValue: "'it''s'" }), null)).toBe("it's")
    expect(initialValue(col('t', { defaultValue: 'CURRENT_TIMESTAMP' }), null)).toBeNull()
    expect(initialValue(col('b', { type: 'BOOL', defaultValue: '1' }), null)).toBe(true)
    expect(initialValue(score, null)).toBe('')
  })
})

describe('save requests', () => {
  const row = { id: BigInt('9007199254740993'), name: 'old', score: 1, flag: 0, full: 'x', h: 'y' }
  const form = { id: '1', name: 'new', score: '', flag: true, full: 'z', h: 'w' }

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

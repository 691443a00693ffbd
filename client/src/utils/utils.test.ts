import { describe, expect, it } from 'vitest'
import { parseJson } from '@/api/json'
import { CELL_TEXT_LIMIT, cellView } from './cell'
import { resultToCsv, splitCsv } from './csv'
import { childPath, formatFileSize, isSupportedFile, lastSegment, parentPath, SUPPORTED_EXTENSIONS_TEXT } from './files'
import { changesStructure, commandKind } from './sql'
import { typeBadge } from './typeBadge'

describe('type badge', () => {
  it.each([
    ['INTEGER', 'INT', 'blue'],
    ['int', 'INT', 'blue'],
    ['BIGINT', 'BIGINT', 'blue'],
    ['Boolean', 'BOOL', 'rose'],
    ['character varying', 'TEXT', 'green'],
    ['TEXT', 'TEXT', 'green'],
    ['DATETIME', 'DATE', 'purple'],
    ['timestamp', 'TS', 'purple'],
    ['DOUBLE', 'DOUBLE', 'orange'],
    ['NUMERIC', 'NUM', 'blue'],
    ['decimal', 'DEC', 'blue'],
    ['BLOB', 'BLOB', 'grey'],
    ['VARCHAR(20)', 'VARCHAR(', 'grey'],
    ['CHAR', 'CHAR', 'green'],
    ['DECIMAL(10,2)', 'DECIMAL(', 'grey'],
    ['', '—', 'grey'],
  ])('%s shows %s tinted %s', (declared, text, tint) => {
    expect(typeBadge(declared)).toEqual({ text, tint })
  })
})

describe('supported files and sizes', () => {
  it.each([
    ['Notes.DB', true],
    ['x.sqlite3', true],
    ['a.sqlite', true],
    ['old.db3', true],
    ['db', true],
    ['backup.db.bak', false],
    ['notes.txt', false],
    ['.db', true],
    ['sqlite', true],
  ])('%s selectable: %s', (name, supported) => {
    expect(isSupportedFile(name)).toBe(supported)
  })

  it('lists the extensions for the guide', () => {
    expect(SUPPORTED_EXTENSIONS_TEXT).toBe('.db, .sqlite, .sqlite3, .db3')
  })

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [5 * 1024 ** 3, '5120.0 MB'],
  ])('%i bytes read %s on every screen', (bytes, text) => {
    expect(formatFileSize(bytes)).toBe(text)
  })

  it('walks picker directories', () => {
    expect(childPath('', 'a')).toBe('a')
    expect(childPath('a', 'b')).toBe('a/b')
    expect(lastSegment('a/b')).toBe('b')
    expect(parentPath('a/b')).toBe('a')
    expect(parentPath('a')).toBe('')
  })
})

describe('CSV text of a result', () => {
  it('quotes commas, quotes and line feeds, and leaves NULL empty', () => {
    const text = resultToCsv(
      ['id', 'name', 'note'],
      [
        [1, 'a,b', null],
        [BigInt('9007199254740993'), 'say "hi"', 'two\nlines'],
        [2.5, '', undefined as never],
      ],
    )
    expect(text).toBe('id,name,note\n1,"a,b",\n9007199254740993,"say ""hi""","two\nlines"\n2.5,,')
  })

  it('writes a BLOB cell as its size, never its bytes', () => {
    const blobs = new Map([
      ['0:1', 4],
      ['1:1', 70000],
    ])
    expect(
      resultToCsv(
        ['id', 'data'],
        [
          [1, '\ufffdPNG'],
          [2, 'x\u0000y'],
        ],
        blobs,
      ),
    ).toBe('id,data\n1,BLOB 4 B\n2,BLOB 68.4 KB')
  })

  it('treats a header name the same way and ends without a line feed', () => {
    expect(resultToCsv(['a,b', 'c'], [])).toBe('"a,b",c')
  })

  it.each([
    ['a,b\n1,2\n3,4', 'a,b', '1,2\n3,4'],
    ['a,b', 'a,b', ''],
    ['a\n', 'a', ''],
  ])('splits %j at the first line feed', (text, header, body) => {
    expect(splitCsv(text)).toEqual({ header, body })
  })
})

describe('structure-changing statements', () => {
  it.each([
    ['create table t(x)', true],
    ['   DROP TABLE t', true],
    ['alter table t add y', true],
    ['TRUNCATE t', true],
    ['VACUUM ', false],
    ['VACUUM', false],
    ['vacuum into x', true],
    ['CREATE\tTABLE t(x)', false],
    ['DELETE FROM t', false],
    ['SELECT * FROM created', false],
  ])('%j asks first: %s', (sql, asks) => {
    expect(changesStructure(sql)).toBe(asks)
  })
})

describe('the kind of a command to confirm', () => {
  it.each([
    ['DELETE FROM t WHERE id = 1', 'data'],
    ['  -- clean up\n  delete from t', 'data'],
    ['/* x */ UPDATE t SET a = 1', 'data'],
    ['INSERT INTO t VALUES (1)', 'data'],
    ['REPLACE INTO t VALUES (1)', 'data'],
    ['WITH old AS (SELECT id FROM t) DELETE FROM t WHERE id IN old', 'data'],
    ['CREATE\tTABLE t(x)', 'structure'],
    ['DELETE FROM t; DROP TABLE t', 'structure'],
    ["INSERT INTO t VALUES ('; DROP TABLE t')", 'data'],
    ['PRAGMA user_version = 3', 'other'],
    ["ATTACH 'x.db' AS x", 'other'],
    ['-- only a comment', 'other'],
  ])('%j is a %s command', (sql, kind) => {
    expect(commandKind(sql)).toBe(kind)
  })
})

describe('cellView', () => {
  it.each([
    [null, undefined, { kind: 'null', text: 'NULL', truncated: false }],
    ['', undefined, { kind: 'text', text: '', truncated: false }],
    [9007199254740993n, undefined, { kind: 'number', text: '9007199254740993', truncated: false }],
    ['a\nb', undefined, { kind: 'text', text: 'a…', truncated: true }],
    [
      'x'.repeat(CELL_TEXT_LIMIT + 1),
      undefined,
      { kind: 'text', text: `${'x'.repeat(CELL_TEXT_LIMIT)}…`, truncated: true },
    ],
    ['\u0000\u0001', 2048, { kind: 'blob', text: 'BLOB 2.0 KB', truncated: false }],
  ])('case %#', (value, size, expected) => {
    expect(cellView(value, size)).toEqual(expected)
  })
})

describe('parseJson', () => {
  it('keeps integers beyond 2^53 exact whichever parser reads the text', () => {
    expect(parseJson('{"rows":[[1,2.5,"12345678901234567890"]]}')).toEqual({ rows: [[1, 2.5, '12345678901234567890']] })
    expect(parseJson('[9007199254740993,-9223372036854775808,1]')).toEqual([
      9007199254740993n,
      -9223372036854775808n,
      1,
    ])
  })
})

import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { ChangeNotice } from '@/api/types'
import { type Call, installFetch, jsonResponse, routes } from '@/test/fakeFetch'
import { rewriteExpecting, type RowWrite } from '@/utils/rowWrites'
import { useDatabaseStore } from './database'
import { useTableStore } from './table'

// The table screen following its file, and row writes that carry what the user saw.

const ROWS = '/api/databases/db1/tables/users/rows'
const BATCH = `${ROWS}/batch`
const LIST = '/api/databases/db1/tables'

const notice = (fields: Partial<ChangeNotice>): ChangeNotice => ({
  seq: 1,
  at: 0,
  tables: ['users'],
  outside: false,
  schema: false,
  ...fields,
})

const flush = () => new Promise((resolve) => setTimeout(resolve, 0))

let names: string[] = []

/** A table store on page 2 of "users", sorted by name, showing ids 1 and 2. */
function shownTable() {
  const table = useTableStore()
  table.currentTable = 'users'
  table.columns = [
    { cid: 0, name: 'id', type: 'INTEGER', notNull: false, primaryKey: true, writable: true },
    { cid: 1, name: 'name', type: 'TEXT', notNull: false, primaryKey: false, writable: true },
  ]
  table.rows = [
    { id: 1, name: 'a' },
    { id: 2, name: 'b' },
  ]
  table.page = 2
  table.sortKeys = [{ column: 'name', order: 'asc' }]
  return table
}

function page(rows: string, total = 52) {
  return (call: Call) => {
    const q = new URL(call.url, 'http://x').searchParams
    return jsonResponse(`{"rows":${rows},"total":${total},"page":${q.get('page')},"pageSize":50}`)
  }
}

beforeEach(() => {
  setActivePinia(createPinia())
  useDatabaseStore().dbId = 'db1'
  names = ['users']
})

afterEach(() => vi.unstubAllGlobals())

const listAnswer = () => jsonResponse(JSON.stringify(names.map((name) => ({ name, rowCount: 1 }))))

describe('following the file', () => {
  it('reads its page again in place on a notice that may concern it, and marks the rows that changed', async () => {
    const calls = installFetch(routes({ [`GET ${ROWS}`]: page('[{"id":1,"name":"a"},{"id":2,"name":"B"}]', 53) }))
    const table = shownTable()
    const view = table.viewSeq
    table.onNotice(notice({ tables: ['orders'] }))
    expect(calls).toHaveLength(0)
    table.onNotice(notice({ tables: ['orders'], outside: true }))
    await flush()
    expect(calls).toHaveLength(1)
    expect(new URL(calls[0]!.url, 'http://x').searchParams.get('page')).toBe('2')
    expect(calls[0]!.url).toContain('sortBy=name')
    expect(table.rows).toEqual([
      { id: 1, name: 'a' },
      { id: 2, name: 'B' },
    ])
    expect(table.total).toBe(53)
    expect([...table.flashRows]).toEqual([1])
    expect(table.loading).toBe(false)
    // The view stays the same one: the grid keeps its cursor and selection.
    expect(table.viewSeq).toBe(view)
  })

  it('waits while an edit is open and reads once when the last one ends; a paused screen counts', async () => {
    const calls = installFetch(routes({ [`GET ${ROWS}`]: page('[{"id":1,"name":"a"}]') }))
    const table = shownTable()
    table.hold('grid')
    table.hold('form')
    table.onNotice(notice({}))
    table.onNotice(notice({}))
    table.release('grid')
    await flush()
    expect(calls).toHaveLength(0)
    table.release('form')
    await flush()
    expect(calls).toHaveLength(1)

    table.pause()
    table.onNotice(notice({}))
    table.onNotice(notice({ tables: [] }))
    table.onNotice(notice({ tables: ['other'] }))
    await flush()
    expect(table.missed).toBe(2)
    expect(calls).toHaveLength(1)
    table.resume()
    await flush()
    expect(table.missed).toBe(0)
    expect(calls).toHaveLength(2)
  })

  it('goes to the last page when deletions elsewhere left its page behind the end', async () => {
    const calls = installFetch(
      routes({
        [`GET ${ROWS}`]: (call) =>
          new URL(call.url, 'http://x').searchParams.get('page') === '2'
            ? page('[]', 10)(call)
            : page('[{"id":1,"name":"a"}]', 10)(call),
      }),
    )
    const table = shownTable()
    table.onNotice(notice({ outside: true }))
    await flush()
    await flush()
    expect(calls.map((c) => new URL(c.url, 'http://x').searchParams.get('page'))).toEqual(['2', '1'])
    expect(table.page).toBe(1)
    expect(table.rows).toEqual([{ id: 1, name: 'a' }])
  })

  it('says the table is gone when the page is not found and the list has it no more', async () => {
    installFetch(
      routes({
        [`GET ${ROWS}`]: () => jsonResponse('{"error":"No such table: users","code":"NOT_FOUND"}', 404),
        [`GET ${LIST}`]: listAnswer,
      }),
    )
    const table = shownTable()
    table.onNotice(notice({ outside: true }))
    await flush()
    await flush()
    expect(table.gone).toBe(false) // still listed: a passing failure
    names = ['people']
    table.onNotice(notice({ outside: true, schema: true }))
    await flush()
    await flush()
    expect(table.gone).toBe(true)
  })
  it('reads the columns again after a change of structure and drops the sort on a column that went away', async () => {
    const calls = installFetch(
      routes({
        [`GET ${LIST}`]: listAnswer,
        'GET /api/databases/db1/tables/users/init': () =>
          jsonResponse(
            '{"columns":[{"cid":0,"name":"id","type":"INTEGER","notNull":false,"primaryKey":true,"writable":true},' +
              '{"cid":1,"name":"email","type":"TEXT","notNull":false,"primaryKey":false,"writable":true}],' +
              '"rows":{"rows":[],"total":0,"page":1,"pageSize":50}}',
          ),
        [`GET ${ROWS}`]: page('[{"id":1,"email":"x"}]'),
      }),
    )
    const table = shownTable()
    table.onNotice(notice({ outside: true, schema: true }))
    for (let i = 0; i < 5; i++) await flush()
    expect(table.columns.map((c) => c.name)).toEqual(['id', 'email'])
    expect(table.sortKeys).toEqual([])
    expect(table.page).toBe(2) // the place is kept
    expect(table.rows).toEqual([{ id: 1, email: 'x' }])
    const pageRead = calls.find((c) => c.url.startsWith(ROWS))
    expect(new URL(pageRead!.url, 'http://x').searchParams.get('sort')).toBeNull()
  })
})

describe('row writes', () => {
  it('sends what the user saw, and on a conflict offers to write again over what the file holds now', async () => {
    const bodies: unknown[] = []
    let refuse = true
    installFetch(
      routes({
        [`PUT ${ROWS}`]: (call) => {
          bodies.push(JSON.parse(call.body!))
          if (!refuse) return jsonResponse('{"updated":1}')
          refuse = false
          return jsonResponse(
            '{"error":"x","code":"EDIT_CONFLICT","conflicts":[{"column":"name","saw":"b","now":"theirs","wanted":"mine"}]}',
            409,
          )
        },
      }),
    )
    const table = shownTable()
    const shown = table.rows[1]
    const outcome = await table.saveCell(1, 'name', 'mine')
    expect(bodies[0]).toEqual({ data: { name: 'mine' }, filters: { id: 2 }, expected: { name: 'b' } })
    expect(outcome).toMatchObject({ status: 'conflict', conflicts: [{ column: 'name', now: 'theirs' }] })
    expect(table.rows[1]).toEqual({ id: 2, name: 'b' }) // nothing shown as saved
    if (outcome?.status !== 'conflict') return
    expect(await table.write(outcome.keepMine)).toEqual({ status: 'saved', count: 1 })
    expect(bodies[1]).toEqual({ data: { name: 'mine' }, filters: { id: 2 }, expected: { name: 'theirs' } })
    expect(await table.saveCell(1, 'name', 'again')).toEqual({ status: 'saved', count: 1 })
    expect(table.rows[1]).toBe(shown)
    expect(shown).toEqual({ id: 2, name: 'again' })
  })

  it.each<[string, string, () => Response]>([
    ['an update of no row', 'PUT', () => jsonResponse('{"updated":0}')],
    ['a delete of no row', 'DELETE', () => jsonResponse('{"deleted":0}')],
    [
      'a batch item of no row',
      'POST',
      () => jsonResponse('{"error":"No row matches the key","code":"ROW_NOT_FOUND","item":"updates[0]"}', 409),
    ],
  ])('takes %s for a row that is gone and reads the page again', async (_, method, answer) => {
    const calls = installFetch(
      routes({
        [`${method} ${method === 'POST' ? BATCH : ROWS}`]: answer,
        [`GET ${ROWS}`]: page('[{"id":1,"name":"a"}]'),
      }),
    )
    const table = shownTable()
    const write: RowWrite =
      method === 'PUT'
        ? { kind: 'update', data: { name: 'x' }, key: { id: 2 }, expected: { name: 'b' } }
        : method === 'DELETE'
          ? { kind: 'delete', key: { id: 2 }, expected: { id: 2, name: 'b' } }
          : { kind: 'batch', batch: { updates: [{ data: { name: 'x' }, filters: { id: 2 } }] } }
    expect(await table.write(write)).toEqual({ status: 'vanished' })
    await flush()
    expect(calls.map((c) => c.method)).toEqual([method, 'GET'])
    expect(table.rows).toEqual([{ id: 1, name: 'a' }])
  })

  it('throws other failures on, and rewrites only the batch item the conflict names', async () => {
    installFetch(
      routes({
        [`PUT ${ROWS}`]: () => jsonResponse('{"error":"UNIQUE constraint failed","code":"UPDATE_FAILED"}', 409),
      }),
    )
    const table = shownTable()
    await expect(table.saveCell(0, 'name', 'b')).rejects.toMatchObject({ code: 'UPDATE_FAILED' })

    const batch: RowWrite = {
      kind: 'batch',
      batch: {
        deletes: [
          { filters: { id: 1 }, expected: { id: 1, name: 'a' } },
          { filters: { id: 2 }, expected: { id: 2, name: 'b' } },
        ],
      },
    }
    const again = rewriteExpecting(batch, [{ column: 'name', saw: 'b', now: 'c', wanted: null }], 'deletes[1]')
    expect(again).toEqual({
      kind: 'batch',
      batch: {
        deletes: [
          { filters: { id: 1 }, expected: { id: 1, name: 'a' } },
          { filters: { id: 2 }, expected: { id: 2, name: 'c' } },
        ],
      },
    })
  })
})

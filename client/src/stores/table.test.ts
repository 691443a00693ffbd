import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { type Call, installFetch, jsonResponse, routes } from '@/test/fakeFetch'
import { useDatabaseStore } from './database'
import { useTableStore } from './table'
import { useChineseCatalogue } from '@/test/chineseCatalogue'

useChineseCatalogue()

const INIT = '/api/databases/db1/tables/users/init'
const ROWS = '/api/databases/db1/tables/users/rows'

function rowsAnswer(call: Call): Response {
  const q = new URL(call.url, 'http://x').searchParams
  return jsonResponse(
    `{"columns":["id"],"rows":[{"id":1}],"total":120,"page":${q.get('page')},"pageSize":${q.get('pageSize')}}`,
  )
}

function query(call: Call) {
  return Object.fromEntries(new URL(call.url, 'http://x').searchParams)
}

beforeEach(() => {
  setActivePinia(createPinia())
  useDatabaseStore().dbId = 'db1'
})

afterEach(() => vi.unstubAllGlobals())

describe('table store', () => {
  it('loads schema and first page in one call, keeping a schema warning', async () => {
    installFetch(
      routes({
        [`GET ${INIT}`]: () =>
          jsonResponse(
            '{"columns":[{"cid":0,"name":"id","type":"INTEGER","notNull":false,"primaryKey":true,"writable":true}],' +
              '"rows":{"columns":null,"rows":[{"id":1}],"total":120,"page":1,"pageSize":50},"indexes":[],"triggers":[],' +
              '"error":"获取表结构失败: x"}',
          ),
      }),
    )
    const table = useTableStore()
    const pending = table.fetchInit('users')
    expect(table.loading).toBe(true)
    await pending
    expect(table.loading).toBe(false)
    expect(table.currentTable).toBe('users')
    expect(table.columns.map((c) => c.name)).toEqual(['id'])
    expect(table.total).toBe(120)
    expect(table.totalPages).toBe(3)
    expect(table.error).toBe('获取表结构失败: x')
  })

  it('shows the failure of a page fetch with an empty grid, falling back to its own text', async () => {
    installFetch(routes({ [`GET ${ROWS}`]: () => new Response('oops', { status: 500 }) }))
    const table = useTableStore()
    table.rows = [{ id: 1 }]
    table.total = 5
    await table.fetchData('users')
    expect(table).toMatchObject({ error: '请求失败 (500)', rows: [], total: 0, loading: false })

    vi.stubGlobal(
      'fetch',
      vi.fn(async () => Promise.reject(new Error(''))),
    )
    await table.fetchData('users')
    expect(table.error).toBe('获取数据失败')
  })

  it('sorts ascending, descending, then not at all, each time from page 1', async () => {
    const calls = installFetch(routes({ [`GET ${ROWS}`]: rowsAnswer }))
    const table = useTableStore()
    table.currentTable = 'users'
    table.page = 3
    await table.setSort('name')
    await table.setSort('name')
    await table.setSort('name')
    expect(calls.map(query)).toEqual([
      { page: '1', pageSize: '50', sortBy: 'name', sortOrder: 'asc' },
      { page: '1', pageSize: '50', sortBy: 'name', sortOrder: 'desc' },
      { page: '1', pageSize: '50', sortOrder: 'asc' },
    ])
    await table.setSort('id')
    expect(query(calls[3]!)).toMatchObject({ sortBy: 'id', sortOrder: 'asc' })
  })

  it('adds keys with Shift, cycles each key, and sorts by one column again on a plain click', async () => {
    const calls = installFetch(routes({ [`GET ${ROWS}`]: rowsAnswer }))
    const table = useTableStore()
    table.currentTable = 'users'
    const sortOf = (call: Call) => {
      const q = new URL(call.url, 'http://x').searchParams
      return q.getAll('sort').join(' ') || `${q.get('sortBy') ?? ''} ${q.get('sortOrder')}`
    }
    await table.setSort('name')
    await table.setSort('id', true)
    await table.setSort('id', true)
    await table.setSort('name', true)
    await table.setSort('name', true)
    await table.setSort('id', true)
    await table.setSort('age', true)
    await table.setSort('age')
    expect(calls.map(sortOf)).toEqual([
      'name asc',
      'name id',
      'name -id',
      '-name -id',
      'id desc',
      ' asc',
      'age asc',
      'age desc',
    ])
  })

  it('pages, resizes and filters with the current settings', async () => {
    const calls = installFetch(routes({ [`GET ${ROWS}`]: rowsAnswer }))
    const table = useTableStore()
    table.currentTable = 'users'
    await table.setPage(2)
    await table.setPageSize(20)
    await table.setFilters([{ column: 'name', operator: 'contains', value: 'ab' }])
    expect(calls.map(query)).toEqual([
      { page: '2', pageSize: '50', sortOrder: 'asc' },
      { page: '1', pageSize: '20', sortOrder: 'asc' },
      {
        page: '1',
        pageSize: '20',
        sortOrder: 'asc',
        filters: '[{"column":"name","operator":"contains","value":"ab"}]',
      },
    ])
    expect(table.totalPages).toBe(6)
  })

  it('hides and shows columns without asking the server', async () => {
    const calls = installFetch(() => jsonResponse('{}'))
    const table = useTableStore()
    table.columns = ['a', 'b', 'c'].map((name, cid) => ({
      cid,
      name,
      type: '',
      notNull: false,
      primaryKey: false,
      writable: true,
    }))
    table.toggleColumn('b')
    expect(table.visibleColumns.map((c) => c.name)).toEqual(['a', 'c'])
    table.toggleColumn('b')
    table.toggleColumn('a')
    table.resetColumnVisibility()
    expect(table.visibleColumns).toHaveLength(3)
    expect(calls).toHaveLength(0)
  })

  it('does nothing while no database is open', async () => {
    const calls = installFetch(() => jsonResponse('{}'))
    useDatabaseStore().dbId = null
    const table = useTableStore()
    await table.fetchInit('users')
    await table.setPage(2)
    expect(calls).toHaveLength(0)
  })
})

import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installFetch, jsonResponse, routes } from '@/test/fakeFetch'
import { useDatabaseStore } from './database'
import { useChineseCatalogue } from '@/test/chineseCatalogue'

useChineseCatalogue()

beforeEach(() => setActivePinia(createPinia()))
afterEach(() => vi.unstubAllGlobals())

const OPEN = 'POST /api/databases/open'

describe('database store', () => {
  it('opens a file with its table names (counts not yet known), then takes the size category', async () => {
    installFetch(
      routes({
        [OPEN]: () => jsonResponse('{"dbID":"d1","name":"a.db","size":2048,"tables":["users","a/b"]}', 201),
        'GET /api/databases/d1/info': () => jsonResponse('{"dbID":"d1","sizeCategory":"direct","tables":[]}'),
      }),
    )
    const db = useDatabaseStore()
    await db.open('docs/a.db')
    expect(db).toMatchObject({ dbId: 'd1', dbName: 'a.db', fileSize: 2048, fileSizeCategory: 'direct', loading: false })
    expect(db.tables).toEqual([{ name: 'users' }, { name: 'a/b' }])
  })

  it('ignores a failed info call', async () => {
    installFetch(routes({ [OPEN]: () => jsonResponse('{"dbID":"d1","name":"a.db","size":0,"tables":[]}', 201) }))
    const db = useDatabaseStore()
    await db.open('a.db')
    expect(db).toMatchObject({ dbId: 'd1', error: null, fileSizeCategory: '' })
  })

  it('keeps the previous database when an open fails and passes the failure on', async () => {
    installFetch(routes({ [OPEN]: () => jsonResponse('{"error":"Failed to read database"}', 500) }))
    const db = useDatabaseStore()
    db.dbId = 'old'
    db.dbName = 'old.db'
    await expect(db.open('x.txt')).rejects.toMatchObject({ message: 'Failed to read database' })
    expect(db).toMatchObject({ dbId: 'old', dbName: 'old.db', error: 'Failed to read database', loading: false })
  })

  it('replaces the table list with real counts, keeping it on failure', async () => {
    let fail = false
    installFetch(
      routes({
        'GET /api/databases/d1/tables': () =>
          fail ? new Response('', { status: 503 }) : jsonResponse('[{"name":"users","rowCount":120}]'),
      }),
    )
    const db = useDatabaseStore()
    db.dbId = 'd1'
    await db.refreshTables()
    expect(db.tables).toEqual([{ name: 'users', rowCount: 120 }])
    fail = true
    await db.refreshTables()
    expect(db.tables).toEqual([{ name: 'users', rowCount: 120 }])
    expect(db.error).toBe('请求失败 (503)')
  })

  it('lists the tables at once and takes each count as it arrives, until the overview is left', async () => {
    const pending = new Map<string, (answer: Response) => void>()
    const calls = installFetch(
      routes({
        'GET /api/databases/d1/tables/meta': () =>
          jsonResponse('[{"name":"big","type":"table"},{"name":"small","type":"table"},{"name":"gone","type":"view"}]'),
        'GET /api/databases/d1/tables/big/count': () => new Promise((resolve) => pending.set('big', resolve)),
        'GET /api/databases/d1/tables/small/count': () => jsonResponse('{"rowCount":3}'),
        'GET /api/databases/d1/tables/gone/count': () => new Promise((resolve) => pending.set('gone', resolve)),
      }),
    )
    const db = useDatabaseStore()
    db.dbId = 'd1'
    db.tables = [{ name: 'small', rowCount: 2 }]
    const leave = new AbortController()
    const done = db.countTables(leave.signal)
    await vi.waitFor(() => expect(db.tables.find((t) => t.name === 'small')?.rowCount).toBe(3))
    // A known count stays until its new one comes; the slow one is still missing.
    expect(db.tables.map((t) => t.name)).toEqual(['big', 'small', 'gone'])
    expect(db.tables[0]).toEqual({ name: 'big', type: 'table', rowCount: undefined })
    expect(calls[0]!.url).toContain('/tables/meta?rowCounts=false')
    await vi.waitFor(() => expect(pending.has('gone')).toBe(true))
    pending.get('big')!(jsonResponse('{"rowCount":12345678901234567890}'))
    await vi.waitFor(() => expect(db.tables[0]!.rowCount).toBe(12345678901234567890n))
    leave.abort()
    await done
    expect(db.tables[2]!.rowCount).toBeUndefined()
    expect(calls.filter((c) => c.url.endsWith('/count')).every((c) => c.signal === leave.signal)).toBe(true)
    expect(db.error).toBeNull()
  })
})

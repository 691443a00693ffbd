import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { i18n } from '@/i18n'
import { installFetch, jsonResponse } from '@/test/fakeFetch'
import { useDatabaseStore } from './database'
import { useQueryStore } from './query'

beforeEach(() => {
  setActivePinia(createPinia())
  useDatabaseStore().dbId = 'db1'
  i18n.global.locale.value = 'en-US'
})

afterEach(() => vi.unstubAllGlobals())

describe('query store', () => {
  it('keeps a result with exact big integers', async () => {
    installFetch(() =>
      jsonResponse('{"columns":["id"],"rows":[[9007199254740993]],"affected":0,"duration_ms":3,"is_select":true}'),
    )
    const query = useQueryStore()
    query.setSql('SELECT id FROM t')
    expect(await query.execute()).toBe('answered')
    expect(query.results).toEqual([[BigInt('9007199254740993')]])
    expect(query).toMatchObject({ columns: ['id'], duration: 3, loading: false, error: null })
  })

  it('turns absent rows into an empty list when columns are present', async () => {
    installFetch(() => jsonResponse('{"columns":["id"],"rows":null,"affected":0,"duration_ms":0}'))
    const query = useQueryStore()
    query.setSql('SELECT id FROM t WHERE 0')
    await query.execute()
    expect(query.results).toEqual([])
  })

  it('reports a confirmation request without keeping a result, then runs confirmed', async () => {
    const calls = installFetch((call) =>
      JSON.parse(call.body!).confirm
        ? jsonResponse('{"columns":null,"rows":null,"affected":2,"duration_ms":1,"is_select":false}')
        : jsonResponse('{"error":"需要确认","code":"NEEDS_CONFIRM"}'),
    )
    const query = useQueryStore()
    query.setSql('DELETE FROM t')
    expect(await query.execute()).toBe('needs-confirm')
    expect(query).toMatchObject({ columns: null, results: null, affected: 0, error: null, loading: false })
    expect(await query.execute(true)).toBe('answered')
    expect(query.affected).toBe(2)
    expect(calls.map((c) => c.body)).toEqual(['{"sql":"DELETE FROM t"}', '{"sql":"DELETE FROM t","confirm":true}'])
  })

  it('cancels at once and records nothing for the dropped run', async () => {
    installFetch(() => new Promise<Response>(() => undefined))
    const query = useQueryStore()
    query.setSql('SELECT * FROM big')
    const run = query.execute()
    expect(query.loading).toBe(true)
    query.cancel()
    expect(query.loading).toBe(false)
    expect(await run).toBe('cancelled')
    expect(query).toMatchObject({ error: null, columns: null, results: null, loading: false })
  })

  it('does not let a cancelled run clear the flag of the next one', async () => {
    let release: (r: Response) => void = () => undefined
    installFetch(
      (call) =>
        new Promise<Response>((resolve) => {
          if (call.body!.includes('first')) release = resolve
        }),
    )
    const query = useQueryStore()
    query.setSql('SELECT "first"')
    const first = query.execute()
    query.cancel()
    query.setSql('SELECT "second"')
    void query.execute()
    release(jsonResponse('{"columns":["a"],"rows":[[1]]}'))
    await first
    expect(query.loading).toBe(true)
    query.cancel()
  })

  it.each([
    [
      'a server error text',
      () => jsonResponse('{"error":"SQL 执行错误: no such table: t","code":"SQL_ERROR"}', 400),
      'SQL error: no such table: t',
    ],
    ['a failure without text', () => Promise.reject(new Error('')), 'Query failed'],
  ])('shows %s as the error', async (_case, answer, message) => {
    installFetch(answer as () => Response)
    const query = useQueryStore()
    query.setSql('SELECT * FROM t')
    expect(await query.execute()).toBe('failed')
    expect(query.error).toBe(message)
  })

  it('asks for a database first and sends nothing without one', async () => {
    const calls = installFetch(() => jsonResponse('{}'))
    useDatabaseStore().dbId = null
    const query = useQueryStore()
    query.setSql('SELECT 1')
    await query.execute()
    expect(query.error).toBe('Please open a database first')
    expect(calls).toHaveLength(0)
  })
})

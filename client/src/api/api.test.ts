import { afterEach, describe, expect, it, vi } from 'vitest'
import { ApiError, apiRequest, exportUrl, queryApi, tablesApi } from '@/api'
import { parseJson, stringifyJson } from '@/api/json'
import { i18n } from '@/i18n'
import { installFetch, jsonResponse } from '@/test/fakeFetch'
import { useChineseCatalogue } from '@/test/chineseCatalogue'

useChineseCatalogue()

afterEach(() => vi.unstubAllGlobals())

describe('apiRequest', () => {
  it.each([
    ['the error field', 404, '{"error":"Database not found"}', 'Database not found'],
    ['the message field without error', 400, '{"message":"bad input"}', 'bad input'],
    ['message when error is empty', 400, '{"error":"","message":"bad input"}', 'bad input'],
    ['the fallback for a body without either', 500, '{"status":"x"}', '请求失败 (500)'],
    ['the fallback for an HTML body', 502, '<html><body>Bad Gateway</body></html>', '请求失败 (502)'],
    ['the fallback for an empty body', 401, '', '请求失败 (401)'],
  ])('takes %s', async (_case, status, body, message) => {
    installFetch(() => new Response(body, { status }))
    const failure = await apiRequest('GET', '/api/x').catch((e: unknown) => e)
    expect(failure).toBeInstanceOf(ApiError)
    expect(failure).toMatchObject({ name: 'ApiError', message, status })
  })

  it.each([
    ['en-US', '{"error":"数据库 ab 未找到或未打开","code":"DB_NOT_FOUND"}', 'Database not found'],
    [
      'zh-CN',
      '{"error":"Failed to insert row: UNIQUE constraint failed: t.a","code":"INSERT_FAILED"}',
      '插入行失败: UNIQUE constraint failed: t.a',
    ],
    [
      'en-US',
      '{"error":"SQL 执行错误: near \\"x\\": syntax error","code":"SQL_ERROR"}',
      'SQL error: near "x": syntax error',
    ],
    ['en-US', '{"error":"Unknown filter column: nope","code":"INVALID_FILTER"}', 'Unknown filter column: nope'],
    ['zh-CN', '{"error":"something new","code":"NOT_IN_THE_CATALOGUE"}', 'something new'],
  ])('shows a coded error in the interface language (%s): %s', async (locale, body, message) => {
    const before = i18n.global.locale.value
    i18n.global.locale.value = locale as typeof before
    installFetch(() => new Response(body, { status: 400 }))
    const failure = await apiRequest('GET', '/api/x').catch((e: unknown) => e)
    i18n.global.locale.value = before
    expect(failure).toMatchObject({ message, status: 400 })
  })

  it('does not read a 204 answer', async () => {
    const response = new Response(null, { status: 204 })
    const text = vi.spyOn(response, 'text')
    installFetch(() => response)
    await expect(apiRequest('PUT', '/api/settings', { theme: 'dark' })).resolves.toBeUndefined()
    expect(text).not.toHaveBeenCalled()
  })

  it('sends JSON with its content type only when there is a body, always with credentials', async () => {
    const calls = installFetch(() => jsonResponse('{}'))
    await apiRequest('GET', '/auth/me')
    await apiRequest('POST', '/api/databases/open', { path: 'docs/a.db' })
    expect(calls[0]).toMatchObject({ credentials: 'include', body: undefined, headers: {} })
    expect(calls[1]).toMatchObject({
      credentials: 'include',
      body: '{"path":"docs/a.db"}',
      headers: { 'Content-Type': 'application/json' },
    })
  })

  it('lets an abort signal cancel the request', async () => {
    installFetch(() => new Promise<Response>(() => undefined))
    const controller = new AbortController()
    const pending = apiRequest('POST', '/api/databases/x/query', { sql: 'select 1' }, controller.signal)
    controller.abort()
    await expect(pending).rejects.toMatchObject({ name: 'AbortError' })
  })
})

describe('big integers', () => {
  const big = '9007199254740993'

  it('come back from an answer with every digit and go out the same way', async () => {
    const calls = installFetch((call) =>
      call.method === 'GET' ? jsonResponse(`{"rows":[{"id":${big},"n":42,"x":1.5}]}`) : jsonResponse('{"deleted":1}'),
    )
    const answer = await apiRequest<{ rows: Array<Record<string, unknown>> }>('GET', '/api/rows')
    const row = answer.rows[0]!
    expect(row.id).toBe(BigInt(big))
    expect(row.n).toBe(42)
    await tablesApi.deleteRow('db1', 't', { id: row.id as bigint })
    expect(calls[1]!.body).toBe(`{"filters":{"id":${big}}}`)
  })

  it.each([
    ['{"a":9007199254740991}', 'number'],
    ['{"a":9007199254740992}', 'bigint'],
    ['{"a":-9223372036854775808}', 'bigint'],
    ['{"a":1e+21}', 'number'],
    ['{"a":0.1}', 'number'],
  ])('%s keeps its value as a %s', (text, kind) => {
    const value = (parseJson(text) as { a: unknown }).a
    expect(typeof value).toBe(kind)
    expect(stringifyJson(parseJson(text))).toBe(text)
  })
})

describe('API paths', () => {
  it('puts a table name into the path as one segment', async () => {
    const calls = installFetch(() => jsonResponse('{"columns":[],"rows":{"rows":[],"total":0,"page":1,"pageSize":50}}'))
    await tablesApi.init('db1', 'a/b?#%')
    expect(calls[0]!.url).toBe('/api/databases/db1/tables/a%2Fb%3F%23%25/init')
  })

  it('sends sortBy and filters only when set, sortOrder always', async () => {
    const calls = installFetch(() => jsonResponse('{"columns":[],"rows":[],"total":0,"page":1,"pageSize":20}'))
    await tablesApi.rows('db1', 't', { page: 2, pageSize: 20, sort: [], filters: [] })
    await tablesApi.rows('db1', 't', {
      page: 1,
      pageSize: 50,
      sort: [{ column: 'name', order: 'desc' }],
      filters: [{ column: 'name', operator: 'contains', value: 'ab' }],
    })
    const first = new URL(calls[0]!.url, 'http://x').searchParams
    const second = new URL(calls[1]!.url, 'http://x').searchParams
    expect([...first.keys()]).toEqual(['page', 'pageSize', 'sortOrder'])
    expect(second.get('sortBy')).toBe('name')
    expect(second.get('sortOrder')).toBe('desc')
    expect(second.get('filters')).toBe('[{"column":"name","operator":"contains","value":"ab"}]')
  })

  it('adds confirm to a query only when confirmed', async () => {
    const calls = installFetch(() => jsonResponse('{}'))
    await queryApi.execute('db1', 'DELETE FROM t', false)
    await queryApi.execute('db1', 'DELETE FROM t', true)
    expect(calls.map((c) => c.body)).toEqual(['{"sql":"DELETE FROM t"}', '{"sql":"DELETE FROM t","confirm":true}'])
  })

  it('builds the export address, CSV unless JSON is asked for', () => {
    expect(exportUrl('db1', 'SELECT * FROM "a b"')).toBe(
      '/api/databases/db1/export?format=csv&sql=SELECT%20*%20FROM%20%22a%20b%22',
    )
    expect(exportUrl('db1', 'SELECT 1', 'json')).toBe('/api/databases/db1/export?format=json&sql=SELECT%201')
  })
})

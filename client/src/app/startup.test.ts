import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory } from 'vue-router'
import { createAppRouter } from '@/router'
import { useAuthStore } from '@/stores/auth'
import { useDatabaseStore } from '@/stores/database'
import { useLocaleStore } from '@/stores/locale'
import { useThemeStore } from '@/stores/theme'
import { type Call, installFetch, jsonResponse, routes } from '@/test/fakeFetch'
import { installMatchMedia } from '@/test/fakeMedia'
import { runStartup } from './startup'

const USER = () => jsonResponse('{"id":"test-user","name":"Test User","role":"admin"}')
const OPEN = () => jsonResponse('{"dbID":"d1","name":"a.db","size":2048,"tables":["t"]}', 201)
const INFO = () => jsonResponse('{"sizeCategory":"direct"}')

async function start(entry: string, handler: Parameters<typeof routes>[0]) {
  const calls = installFetch(routes(handler))
  const { router } = createAppRouter(createMemoryHistory())
  await router.push(entry)
  await runStartup(router, entry.includes('?') ? entry.slice(entry.indexOf('?')) : '')
  return { calls, router }
}

const summary = (calls: Call[]) => calls.map((c) => `${c.method} ${c.url}${c.body ? ` ${c.body}` : ''}`)

beforeEach(() => {
  setActivePinia(createPinia())
  sessionStorage.clear()
  localStorage.clear()
  installMatchMedia()
  useThemeStore().initialize(() => undefined)
  useLocaleStore().initialize(
    () => undefined,
    () => undefined,
  )
})

afterEach(() => vi.unstubAllGlobals())

describe('start-up', () => {
  it('opens the file named in the address and lands on the overview', async () => {
    const log = vi.spyOn(console, 'error')
    const { calls, router } = await start('/?file=docs/a.db', {
      'GET /auth/me': USER,
      'GET /api/settings': () => jsonResponse('{}'),
      'POST /api/databases/open': OPEN,
      'GET /api/databases/d1/info': INFO,
      'GET /api/databases/d1/foreign-keys': () => jsonResponse('{"enforced":true,"declared":true,"chosen":false}'),
    })
    expect(summary(calls)).toEqual([
      'GET /auth/me',
      'GET /api/settings',
      'POST /api/databases/open {"path":"docs/a.db"}',
      'GET /api/databases/d1/foreign-keys',
      'GET /api/databases/d1/info',
    ])
    expect(useDatabaseStore().foreignKeys?.enforced).toBe(true)
    expect(sessionStorage.getItem('pendingFile')).toBeNull()
    expect(router.currentRoute.value.fullPath).toBe('/browser?db=docs/a.db')
    expect(useDatabaseStore().dbName).toBe('a.db')
    expect(log).not.toHaveBeenCalled()
  })

  it('drops the query string from the address and opens the file even without a user', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined)
    const { calls, router } = await start('/?file=x.db&other=1', {
      'GET /auth/me': () => jsonResponse('{"error":"Not authenticated"}', 401),
      'POST /api/databases/open': () => jsonResponse('{"error":"Not authenticated"}', 401),
    })
    expect(summary(calls)).toEqual(['GET /auth/me', 'POST /api/databases/open {"path":"x.db"}'])
    expect(router.currentRoute.value.fullPath).toBe('/')
    expect(log).toHaveBeenCalledWith('Failed to open pending file:', expect.objectContaining({ status: 401 }))
    expect(useAuthStore().user).toBeNull()
  })

  it('applies stored settings silently', async () => {
    const { calls } = await start('/', {
      'GET /auth/me': USER,
      'GET /api/settings': () => jsonResponse('{"theme":"dark","locale":"zh-CN","history":[]}'),
    })
    expect(useThemeStore().mode).toBe('dark')
    expect(useLocaleStore().locale).toBe('zh-CN')
    expect(localStorage.getItem('tessaly-theme')).toBe('dark')
    expect(calls.filter((c) => c.method === 'PUT')).toHaveLength(0)
  })

  it('ignores a stored language it does not know and a failing settings call', async () => {
    await start('/', {
      'GET /auth/me': USER,
      'GET /api/settings': () => jsonResponse('{"locale":"fr-FR"}'),
    })
    expect(useLocaleStore().locale).toBe('en-US')
    await start('/', { 'GET /auth/me': USER, 'GET /api/settings': () => new Response('', { status: 500 }) })
    expect(useThemeStore().mode).toBe('auto')
  })
})

describe('route guard', () => {
  it('sends a guarded route home when the sign-in check fails, and sets titles', async () => {
    installFetch(routes({ 'GET /auth/me': () => jsonResponse('{"error":"Not authenticated"}', 401) }))
    const { router, routeLoading } = createAppRouter(createMemoryHistory())
    await router.push('/query')
    expect(router.currentRoute.value.name).toBe('home')
    expect(document.title).toBe('Tessaly')
    expect(routeLoading.value).toBe(false)
  })

  it('lets a signed-in user through with the screen title, checking the server once', async () => {
    const calls = installFetch(routes({ 'GET /auth/me': USER }))
    const { router } = createAppRouter(createMemoryHistory())
    await router.push('/acknowledgments')
    await router.push('/query')
    expect(router.currentRoute.value.name).toBe('query')
    expect(document.title).toBe('Tessaly - Query')
    expect(calls).toHaveLength(1)
    vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    await router.push('/nowhere')
    expect(document.title).toBe('Tessaly')
  })
})

import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { persistLocale, persistTheme } from '@/app/settingsSync'
import { installFetch, jsonResponse } from '@/test/fakeFetch'
import { installMatchMedia } from '@/test/fakeMedia'
import { useAuthStore } from './auth'
import { useLocaleStore } from './locale'
import { nextThemeMode, useThemeStore } from './theme'

const DARK = '(prefers-color-scheme: dark)'
const root = () => document.documentElement

beforeEach(() => {
  setActivePinia(createPinia())
  localStorage.clear()
  root().classList.remove('dark')
})

afterEach(() => vi.unstubAllGlobals())

describe('theme store', () => {
  it.each([
    [null, false, 'auto', false],
    [null, true, 'auto', true],
    ['light', true, 'light', false],
    ['dark', false, 'dark', true],
    ['sepia', true, 'auto', true],
  ])('stored %s on a dark=%s system starts as %s (dark class %s)', (stored, systemDark, mode, dark) => {
    if (stored) localStorage.setItem('tessaly-theme', stored)
    installMatchMedia({ [DARK]: systemDark })
    const theme = useThemeStore()
    theme.initialize(() => undefined)
    expect(theme.mode).toBe(mode)
    expect(root().classList.contains('dark')).toBe(dark)
  })

  it('follows the system live only while the mode is auto', () => {
    const media = installMatchMedia({ [DARK]: false })
    const theme = useThemeStore()
    theme.initialize(() => undefined)
    media.set(DARK, true)
    expect(root().classList.contains('dark')).toBe(true)
    theme.setMode('light')
    media.set(DARK, false)
    media.set(DARK, true)
    expect(root().classList.contains('dark')).toBe(false)
  })

  it('stores every change and calls the handler unless silent', () => {
    installMatchMedia()
    const handler = vi.fn()
    const theme = useThemeStore()
    theme.initialize(handler)
    theme.setMode('dark')
    theme.setMode('light', true)
    expect(handler.mock.calls).toEqual([['dark']])
    expect(localStorage.getItem('tessaly-theme')).toBe('light')
  })

  it('subscribes once however often it is initialised, and unsubscribes on cleanup', () => {
    const media = installMatchMedia()
    const first = vi.fn()
    const second = vi.fn()
    const theme = useThemeStore()
    theme.initialize(first)
    theme.initialize(second)
    expect(media.listenerCount(DARK)).toBe(1)
    theme.setMode('dark')
    expect(first).not.toHaveBeenCalled()
    expect(second).toHaveBeenCalledWith('dark')
    theme.cleanup()
    expect(media.listenerCount(DARK)).toBe(0)
  })

  it.each([
    ['light', 'dark'],
    ['dark', 'auto'],
    ['auto', 'light'],
    ['sepia', 'light'],
  ])('cycles from %s to %s', (from, to) => {
    expect(nextThemeMode(from)).toBe(to)
  })
})

describe('locale store', () => {
  it('applies the start-up choice and every change, writing storage', () => {
    localStorage.setItem('tessaly-locale', 'zh-CN')
    const apply = vi.fn()
    const handler = vi.fn()
    const locale = useLocaleStore()
    locale.initialize(apply, handler)
    expect(apply).toHaveBeenLastCalledWith('zh-CN')
    locale.setLocale('en-US')
    locale.setLocale('zh-CN', true)
    expect(apply).toHaveBeenLastCalledWith('zh-CN')
    expect(handler.mock.calls).toEqual([['en-US']])
    expect(localStorage.getItem('tessaly-locale')).toBe('zh-CN')
  })
})

describe('settings written to the server', () => {
  it('only while someone is signed in, ignoring failures', async () => {
    const calls = installFetch(() => jsonResponse('{"error":"disk full"}', 500))
    persistTheme('dark')
    persistLocale('zh-CN')
    expect(calls).toHaveLength(0)

    useAuthStore().user = { id: 'u', name: 'U', role: '' }
    persistTheme('dark')
    persistLocale('en-US')
    await Promise.resolve()
    expect(calls.map((c) => [c.method, c.url, c.body])).toEqual([
      ['PUT', '/api/settings', '{"theme":"dark"}'],
      ['PUT', '/api/settings', '{"locale":"en-US"}'],
    ])
  })
})

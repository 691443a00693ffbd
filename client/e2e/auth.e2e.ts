import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { type Browser, dn, launchBrowser, screenshot } from './support/browser'
import { type FakeProvider, startFakeProvider } from './support/identityProvider'
import { freePort, type RunningServer, startServer } from './support/server'

let provider: FakeProvider
let server: RunningServer
let browser: Browser

beforeAll(async () => {
  provider = await startFakeProvider({ sub: 'test-user', name: 'Alice Example', groups: ['staff'] })
  const port = await freePort()
  server = await startServer({
    auth: true,
    port,
    env: {
      OIDC_CLIENT_ID: 'tessaly',
      OIDC_CLIENT_SECRET: 'secret',
      OIDC_AUTH_URI: `${provider.url}/authorize`,
      OIDC_TOKEN_URI: `${provider.url}/token`,
      OIDC_USERINFO_URI: `${provider.url}/userinfo`,
      OIDC_REDIRECT_URL: `http://127.0.0.1:${port}/auth/callback`,
    },
  })
})

afterAll(async () => {
  await server?.stop()
  await provider?.close()
})

beforeEach(async () => {
  browser = await launchBrowser()
})

afterEach(async () => {
  await browser?.close()
})

describe('sign-in', () => {
  it('sends a guarded screen without a session to the sign-in prompt', async () => {
    const { page } = browser
    await page.goto(`${server.baseUrl}/query`)
    await page.waitForURL((url) => url.pathname === '/')
    await page.locator(dn('home-unauthenticated')).waitFor()
    expect(await page.locator(dn('home-title')).textContent()).toBe('Tessaly')
    expect(await page.locator(dn('home-unauthenticated')).textContent()).toContain('Enter password to continue')
    expect((await page.locator(dn('login-btn')).textContent())?.trim()).toBe('Login')
    expect(await page.locator(dn('user-name-btn')).count()).toBe(0)
    expect(await page.locator(dn('recent-section')).count()).toBe(0)
    expect(await page.title()).toBe('Tessaly')
    await screenshot(page, 'home-signed-out-desktop-light')
  })

  it('signs in through the provider, shows the user, and signs out again', async () => {
    const { page } = browser
    await page.goto(server.baseUrl)
    await page.locator(dn('login-btn')).click()
    await page.locator(dn('welcome-greeting')).waitFor()
    expect(provider.exchanged).toContain('code-1')
    expect(await page.locator(dn('welcome-greeting')).textContent()).toBe('Hello, Alice Example')
    expect(await page.locator(dn('user-name-btn')).textContent()).toContain('Alice Example')

    await page.locator(dn('nav-query')).click()
    await page.locator(dn('query-page')).waitFor()

    await page.locator(dn('logout-btn')).click()
    await page.locator(dn('home-unauthenticated')).waitFor()
    expect(new URL(page.url()).pathname).toBe('/')
    expect(await page.locator(dn('user-name-btn')).count()).toBe(0)
    await page.locator(dn('nav-query')).click()
    await page.waitForURL((url) => url.pathname === '/')
    await page.locator(dn('login-btn')).waitFor()
  })

  it('keeps theme and language changes local while nobody is signed in', async () => {
    const { page } = browser
    const writes: string[] = []
    page.on('request', (r) => {
      if (r.url().includes('/api/settings') && r.method() === 'PUT') writes.push(r.url())
    })
    await page.goto(server.baseUrl)
    await page.locator(dn('login-btn')).waitFor()
    await page.locator(dn('theme-cycle')).click()
    await page.locator(dn('lang-switch')).click()
    expect(await page.locator(dn('login-btn')).textContent()).toContain('登录')
    expect(
      await page.evaluate(() => [localStorage.getItem('tessaly-theme'), localStorage.getItem('tessaly-locale')]),
    ).toEqual(['light', 'zh-CN'])
    expect(writes).toEqual([])
  })
})

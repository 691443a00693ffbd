import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { type Browser, dn, launchBrowser, PHONE, screenshot } from './support/browser'
import { type RunningServer, startServer } from './support/server'

let server: RunningServer
let browser: Browser

beforeAll(async () => {
  server = await startServer()
})

afterAll(async () => {
  await server?.stop()
})

afterEach(async () => {
  await browser?.close()
})

async function settings(): Promise<Record<string, unknown>> {
  return (await fetch(`${server.baseUrl}/api/settings`)).json() as Promise<Record<string, unknown>>
}

async function resetSettings(): Promise<void> {
  // The server keeps fields the body leaves out, so store neutral values.
  await fetch(`${server.baseUrl}/api/settings`, {
    method: 'PUT',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ theme: 'auto', locale: 'en-US' }),
  })
}

describe('theme', () => {
  beforeEach(async () => {
    await resetSettings()
    browser = await launchBrowser()
  })

  it.each([
    ['dark', 'light', true],
    ['auto', 'dark', true],
    ['light', 'dark', false],
  ] as const)('a stored %s on a %s system paints before any script runs (dark: %s)', async (stored, system, dark) => {
    const { page } = browser
    // Without the application script only the entry page's own script can act.
    await page.route('**/assets/*.js', (route) => route.abort())
    await page.goto(server.baseUrl)
    await page.evaluate((value) => localStorage.setItem('tessaly-theme', value), stored)
    await page.emulateMedia({ colorScheme: system })
    await page.reload()
    expect(await page.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(dark)
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor)
    expect(background).toBe(dark ? 'rgb(17, 24, 39)' : 'rgb(248, 250, 252)')
  })

  it('cycles light, dark, auto from the header and stores the choice', async () => {
    const { page } = browser
    await page.goto(server.baseUrl)
    const button = page.locator(dn('theme-cycle'))
    await expect.poll(() => button.getAttribute('title')).toBe('Auto')
    await button.click()
    expect(await button.getAttribute('title')).toBe('Light')
    await button.click()
    expect(await button.getAttribute('title')).toBe('Dark')
    expect(await page.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(true)
    expect(await page.evaluate(() => localStorage.getItem('tessaly-theme'))).toBe('dark')
    await expect.poll(async () => (await settings()).theme).toBe('dark')
    await button.click()
    expect(await button.getAttribute('title')).toBe('Auto')
  })

  it('follows a system change live while the mode is auto', async () => {
    const { page } = browser
    await page.goto(server.baseUrl)
    await page.locator(dn('app-header')).waitFor()
    await page.emulateMedia({ colorScheme: 'dark' })
    await expect.poll(() => page.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(true)
    await page.emulateMedia({ colorScheme: 'light' })
    await expect.poll(() => page.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(false)
  })
})

describe('header and sidebar', () => {
  beforeEach(async () => {
    await resetSettings()
    browser = await launchBrowser()
  })

  it('switches language at once and keeps it across a reload', async () => {
    const { page } = browser
    await page.goto(server.baseUrl)
    const lang = page.locator(dn('lang-switch'))
    await expect.poll(() => lang.textContent()).toContain('中')
    expect(await lang.getAttribute('title')).toBe('中文')
    expect(await page.locator(dn('nav-query')).textContent()).toContain('SQL Query')
    expect(await page.locator(dn('open-database-btn')).textContent()).toContain('Open a database to view tables')

    await lang.click()
    expect((await lang.textContent())?.trim()).toBe('EN')
    expect(await lang.getAttribute('title')).toBe('English')
    expect(await page.locator(dn('nav-query')).textContent()).toContain('SQL 查询')
    expect(await page.locator(dn('nav-acknowledgments')).textContent()).toContain('致谢')
    expect(await page.locator(dn('open-database-btn')).textContent()).toContain('打开数据库以查看表')
    expect(await page.locator(dn('sidebar-toggle')).getAttribute('aria-label')).toBe('切换侧边栏')
    expect(await page.locator(dn('welcome-title')).textContent()).toContain('欢迎使用 Tessaly')
    expect(await page.evaluate(() => document.documentElement.lang)).toBe('zh-CN')
    await expect.poll(async () => (await settings()).locale).toBe('zh-CN')

    // A fresh page with no stored language takes the server's.
    await page.evaluate(() => localStorage.clear())
    await page.reload()
    await expect.poll(() => page.locator(dn('nav-query')).textContent()).toContain('SQL 查询')
  })

  it('shows the login name from the fifth click on the user name', async () => {
    const { page } = browser
    await page.goto(server.baseUrl)
    const name = page.locator(dn('user-name-btn'))
    await expect.poll(() => name.textContent()).toContain('Test User')
    for (let i = 0; i < 4; i++) await name.click()
    expect(await name.textContent()).toContain('Test User')
    await name.click()
    expect(await name.textContent()).toContain('Lazycat Username')
    await name.click()
    expect(await name.textContent()).toContain('Lazycat Username')
  })

  it('starts closed when stored so, and the toggle writes the new state', async () => {
    const { page } = browser
    await page.goto(server.baseUrl)
    await page.evaluate(() => localStorage.setItem('sidebar-open', 'false'))
    await page.reload()
    const sidebar = page.locator(dn('sidebar'))
    await expect.poll(() => sidebar.getAttribute('data-open')).toBe('false')
    expect((await sidebar.boundingBox())?.width ?? 0).toBeLessThan(2)
    await page.locator(dn('sidebar-toggle')).click()
    expect(await sidebar.getAttribute('data-open')).toBe('true')
    expect(await page.evaluate(() => localStorage.getItem('sidebar-open'))).toBe('true')
    await expect.poll(async () => (await sidebar.boundingBox())?.width ?? 0).toBeGreaterThan(200)
  })

  it('an unknown path shows header and sidebar around an empty content area', async () => {
    const { page } = browser
    await page.goto(`${server.baseUrl}/no/such/screen`)
    await page.locator(dn('sidebar')).waitFor()
    await expect.poll(() => page.title()).toBe('Tessaly')
    expect((await page.locator(dn('main-content')).innerHTML()).replace(/<!--.*?-->/g, '').trim()).toBe('')
  })

  it('gives each screen its window title and a route-loading spinner that goes away', async () => {
    const { page } = browser
    await page.goto(server.baseUrl)
    await page.locator(dn('nav-query')).click()
    await page.locator(dn('query-page')).waitFor()
    expect(await page.title()).toBe('Tessaly - Query')
    await page.locator(dn('app-name')).click()
    await page.locator(dn('home-page')).waitFor()
    expect(await page.title()).toBe('Tessaly')
    expect(await page.locator(dn('route-loading')).count()).toBe(0)
  })
})

describe('narrow screens', () => {
  beforeEach(async () => {
    await resetSettings()
    browser = await launchBrowser({ viewport: PHONE })
  })

  it('starts closed, lays the sidebar over the content and closes it on navigation without storing that', async () => {
    const { page } = browser
    await page.goto(server.baseUrl)
    const sidebar = page.locator(dn('sidebar'))
    await sidebar.waitFor({ state: 'attached' })
    expect(await sidebar.getAttribute('data-open')).toBe('false')
    await page.locator(dn('sidebar-toggle')).click()
    await page.locator(dn('sidebar-backdrop')).waitFor()
    expect(await sidebar.getAttribute('data-open')).toBe('true')
    await screenshot(page, 'sidebar-overlay-phone-light')

    await page.locator(dn('nav-acknowledgments')).click()
    await page.locator(dn('acknowledgments-page')).waitFor()
    expect(await sidebar.getAttribute('data-open')).toBe('false')
    expect(await page.locator(dn('sidebar-backdrop')).count()).toBe(0)
    expect(await page.evaluate(() => localStorage.getItem('sidebar-open'))).toBe('true')

    await page.locator(dn('sidebar-toggle')).click()
    // The backdrop closes it again without touching the stored state.
    await page.locator(dn('sidebar-backdrop')).click({ position: { x: PHONE.width - 10, y: 400 } })
    expect(await sidebar.getAttribute('data-open')).toBe('false')
    expect(await page.evaluate(() => localStorage.getItem('sidebar-open'))).toBe('true')
  })
})

describe('acknowledgments', () => {
  beforeEach(async () => {
    await resetSettings()
    browser = await launchBrowser()
  })

  it('lists both sets of packages with safe links and both builds', async () => {
    const { page } = browser
    await page.goto(`${server.baseUrl}/acknowledgments`)
    await page.locator(dn('about-section')).waitFor()
    const server_ = page.locator(dn('server-deps'))
    for (const name of ['Boost', 'SQLite', 'OpenSSL', 'libcurl', 'GoogleTest']) {
      expect(await server_.textContent()).toContain(name)
    }
    expect(await page.locator(dn('frontend-deps')).textContent()).toContain('vue')
    const links = page.locator(dn('dep-link'))
    for (let i = 0; i < (await links.count()); i++) {
      expect(await links.nth(i).getAttribute('target')).toBe('_blank')
      expect(await links.nth(i).getAttribute('rel')).toBe('noopener noreferrer')
    }
    const version = (await (await fetch(`${server.baseUrl}/api/version`)).json()) as { buildHash: string }
    await expect.poll(() => page.locator(dn('backend-build')).textContent()).toBe(version.buildHash)
    expect((await page.locator(dn('frontend-build')).textContent())?.trim()).toMatch(/^\d{4}-\d\d-\d\dT/)
    expect(await page.title()).toBe('Tessaly - Acknowledgments')
  })

  it('shows Unknown when the version call fails', async () => {
    const { page } = browser
    await page.route('**/api/version', (route) => route.abort())
    await page.goto(`${server.baseUrl}/acknowledgments`)
    await page.locator(dn('about-section')).waitFor()
    await expect.poll(() => page.locator(dn('backend-build')).textContent()).toBe('Unknown')
  })
})

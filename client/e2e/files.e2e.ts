import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { toastTexts } from './support/app'
import { type Browser, dn, launchBrowser } from './support/browser'
import { type RunningServer, startServer } from './support/server'
import { sqlite } from './support/sqlite'

let server: RunningServer
let browser: Browser

beforeAll(async () => {
  server = await startServer()
  const docs = join(server.userDir, 'docs')
  sqlite(
    join(docs, 'a.db'),
    `CREATE TABLE users(id INTEGER PRIMARY KEY, name TEXT);
     INSERT INTO users(name) VALUES ('ann'), ('bob'), ('cy');
     CREATE TABLE orders(id INTEGER PRIMARY KEY, total REAL);
     INSERT INTO orders(total) VALUES (1.5), (2.5);
     CREATE TABLE "a/b"(x TEXT);`,
  )
  sqlite(join(docs, 'sub', 'deep.sqlite3'), 'CREATE TABLE t(x);')
  sqlite(join(server.userDir, 'Notes.DB'), 'CREATE TABLE notes(body TEXT);')
  writeFileSync(join(server.userDir, 'backup.db.bak'), 'not offered')
  writeFileSync(join(server.userDir, 'readme.txt'), 'hello')
  writeFileSync(join(server.userDir, 'broken.db'), 'this is not a database file, just some text that is long enough')
})

afterAll(async () => {
  await server?.stop()
})

beforeEach(async () => {
  browser = await launchBrowser()
})

afterEach(async () => {
  await browser?.close()
})

function names(page: Browser['page']) {
  return page.locator(dn('file-entry')).evaluateAll((els) => els.map((e) => e.getAttribute('data-entry')))
}

describe('file picker', () => {
  it('browses folders, filters by name and opens a database with its real row counts', async () => {
    const { page } = browser
    await page.goto(server.baseUrl)
    await page.locator(dn('open-database-btn')).click()
    const title = page.locator(dn('file-picker-title'))
    await expect.poll(() => names(page)).toEqual(['docs', 'backup.db.bak', 'broken.db', 'Notes.DB', 'readme.txt'])
    expect(await title.textContent()).toBe('Open a database to view tables')
    expect(await page.locator(dn('dir-back-btn')).count()).toBe(0)
    expect(await page.locator(dn('file-count')).textContent()).toBe('5 items')
    expect(await page.locator(`${dn('file-entry')}[data-entry="backup.db.bak"]`).getAttribute('aria-disabled')).toBe(
      'true',
    )
    expect(await page.locator(`${dn('file-entry')}[data-entry="readme.txt"]`).textContent()).toContain('5 B')

    await page.locator(dn('file-search-input')).fill('  NOTES ')
    expect(await names(page)).toEqual(['Notes.DB'])
    await page.locator(dn('file-search-input')).fill('zzz')
    expect(await page.locator(dn('file-entries')).count()).toBe(0)
    expect(await page.locator(dn('file-picker-content')).textContent()).toContain('No files')
    expect(await page.locator(dn('file-count')).textContent()).toBe('0 items')
    await page.locator(dn('file-search-input')).fill('')

    // A dimmed file ignores clicks.
    await page.locator(`${dn('file-entry')}[data-entry="backup.db.bak"]`).click({ force: true })
    expect(await page.locator(dn('file-picker')).count()).toBe(1)

    await page.locator(dn('file-search-input')).fill('doc')
    await page.locator(`${dn('file-entry')}[data-entry="docs"]`).click()
    await expect.poll(() => title.textContent()).toBe('docs')
    expect(await page.locator(dn('file-search-input')).inputValue()).toBe('')
    await page.locator(`${dn('file-entry')}[data-entry="sub"]`).click()
    await expect.poll(() => title.textContent()).toBe('sub')
    await page.locator(dn('dir-back-btn')).click()
    await expect.poll(() => title.textContent()).toBe('docs')
    await page.locator(dn('dir-back-btn')).click()
    await expect.poll(() => title.textContent()).toBe('Open a database to view tables')

    await page.locator(`${dn('file-entry')}[data-entry="docs"]`).click()
    await page.locator(`${dn('file-entry')}[data-entry="a.db"]`).click()
    await page.waitForURL((url) => url.pathname === '/browser')
    expect(await page.locator(dn('file-picker')).count()).toBe(0)
    await expect.poll(() => page.locator(dn('nav-table-users')).textContent()).toContain('3')
    expect(await page.locator(dn('nav-table-orders')).textContent()).toContain('2')
    expect(await page.locator(dn('db-name')).textContent()).toBe('a.db')
    expect(await page.locator(dn('table-count')).textContent()).toBe('3 tables')
    expect(await page.locator(dn('file-size')).textContent()).toMatch(/^\d+\.\d KB$/)
    expect(await page.locator(dn('breadcrumb-db')).textContent()).toBe('a.db')
    expect(await page.locator(dn('breadcrumb-arrow')).textContent()).toBe('›')
    expect(await page.title()).toBe('Tessaly - Browser')
  })

  it('reports a file that cannot be opened in a toast, not a native alert, and stays put', async () => {
    const { page } = browser
    await page.goto(server.baseUrl)
    await page.locator(dn('open-database-btn')).click()
    const alerts: string[] = []
    page.on('dialog', (dialog) => {
      alerts.push(`${dialog.type()}: ${dialog.message()}`)
      void dialog.accept()
    })
    await page.locator(`${dn('file-entry')}[data-entry="broken.db"]`).click()
    await expect
      .poll(() => toastTexts(page))
      .toEqual(['Could not open broken.db\nFailed to read database: list tables: file is not a database'])
    expect(alerts).toEqual([])
    expect(await page.locator(dn('file-picker')).count()).toBe(0)
    expect(new URL(page.url()).pathname).toBe('/')
  })

  it('closes with the backdrop, the close button and Cancel, reopening at the root', async () => {
    const { page } = browser
    await page.goto(server.baseUrl)
    for (const close of ['file-picker-cancel', 'file-picker-close', 'file-picker']) {
      await page.locator(dn('open-database-btn')).click()
      await page.locator(`${dn('file-entry')}[data-entry="docs"]`).click()
      await expect.poll(() => page.locator(dn('file-picker-title')).textContent()).toBe('docs')
      await page.locator(dn(close)).click({ position: close === 'file-picker' ? { x: 5, y: 5 } : undefined })
      expect(await page.locator(dn('file-picker')).count()).toBe(0)
    }
    await page.locator(dn('open-database-btn')).click()
    await expect.poll(() => page.locator(dn('file-picker-title')).textContent()).toBe('Open a database to view tables')
  })
})

describe('entry address and home screen', () => {
  it('opens the file named by the file parameter and lands on the overview', async () => {
    const { page } = browser
    await page.goto(`${server.baseUrl}/?file=docs/a.db`)
    await page.waitForURL((url) => url.pathname === '/browser')
    expect(new URL(page.url()).search).toBe('?db=docs/a.db')
    await expect.poll(() => page.locator(dn('db-name')).textContent()).toBe('a.db')
    expect(await page.evaluate(() => sessionStorage.getItem('pendingFile'))).toBeNull()
  })

  it('sends a fresh load of the overview home, where history reopens a database', async () => {
    const { page } = browser
    await page.goto(`${server.baseUrl}/?file=docs/a.db`)
    await page.waitForURL((url) => url.pathname === '/browser')
    await page.goto(`${server.baseUrl}/browser`)
    await page.waitForURL((url) => url.pathname === '/')
    const recent = page.locator(dn('recent-section'))
    await recent.waitFor()
    expect(await recent.textContent()).toContain('Recently Opened')
    const first = page.locator(dn('history-btn')).first()
    expect(await first.textContent()).toContain('a.db')
    expect(await first.textContent()).toContain('docs/a.db')
    await first.click()
    await page.waitForURL((url) => url.pathname === '/browser')
    await expect.poll(() => page.locator(dn('nav-table-users')).textContent()).toContain('3')
  })

  it('shows the platform guide only on the platform, its step 3 for the screen at hand', async () => {
    const { page } = browser
    await page.goto(server.baseUrl)
    await page.locator(dn('home-no-database')).waitFor()
    await page.waitForTimeout(300)
    expect(await page.locator(dn('guide-card')).count()).toBe(0)

    const root = join(mkdtempSync(join(tmpdir(), 'tessaly-platform-')), 'lzcapp')
    mkdirSync(root)
    const platform = await startServer({ env: { TESSALY_PLATFORM_ROOT: root } })
    try {
      await page.goto(platform.baseUrl)
      const step3 = page.locator(dn('guide-step-3'))
      await step3.waitFor()
      expect(await page.locator(dn('guide-step-2')).textContent()).toBe(
        'Find a supported file (.db, .sqlite, .sqlite3, .db3)',
      )
      expect(await page.locator(dn('guide-step-5')).textContent()).toBe('Select Tessaly')
      expect(await step3.textContent()).toContain('Desktop: right-click the file')
      await page.locator(dn('toggle-step-view')).click()
      expect(await step3.textContent()).toContain('Mobile: long press the file → tap "More"')
      expect(await page.locator(dn('toggle-step-view')).textContent()).toContain('Show desktop instructions')
      // A frame at each width: the page sees a media query change when it draws.
      const drawn = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
      await page.setViewportSize({ width: 600, height: 800 })
      await drawn()
      await page.setViewportSize({ width: 1200, height: 800 })
      await expect.poll(() => step3.textContent()).toContain('Desktop: right-click the file')
    } finally {
      await platform.stop()
    }
  })

  it('opens a/b as one path segment from the overview, the sidebar and home; five name clicks add a hint', async () => {
    const { page } = browser
    await page.goto(`${server.baseUrl}/?file=docs/a.db`)
    await page.waitForURL((url) => url.pathname === '/browser')
    await page.locator(dn('table-list-card')).waitFor()
    expect(await page.locator(dn('table-list-easter-egg')).count()).toBe(0)
    for (let i = 0; i < 5; i++) await page.locator(dn('user-name-btn')).click()
    expect(await page.locator(dn('table-list-easter-egg')).textContent()).toContain(
      'Tap a table below to view its data',
    )
    const hints = await page.locator(`${dn('browser-hints')} li`).allTextContents()
    expect(hints[0]).toBe('Click "Tessaly" at the top-left to go home')
    expect(hints.at(-1)).toBe('Hope you enjoy this tool')

    await page.locator(`${dn('db-overview')} ${dn('table-link-a/b')}`).click()
    await page.waitForURL((url) => url.pathname === '/browser/a%2Fb')
    await expect.poll(() => page.locator(dn('table-name')).textContent()).toBe('a/b')
    expect(await page.locator(dn('sidebar-current-table')).textContent()).toBe('a/b')

    await page.locator(dn('sidebar-back-btn')).click()
    await page.locator(dn('nav-table-a/b')).click()
    await page.waitForURL((url) => url.pathname === '/browser/a%2Fb')
    await expect.poll(() => page.locator(dn('table-name')).textContent()).toBe('a/b')

    await page.locator(dn('app-name')).click()
    await page.locator(dn('home-database-open')).waitFor()
    expect(await page.locator(dn('db-name')).textContent()).toBe('a.db')
    expect(await page.locator(dn('home-database-open')).textContent()).toContain('3 tables')
    await page.locator(`${dn('tables-card')} ${dn('table-link-a/b')}`).click()
    await page.waitForURL((url) => url.pathname === '/browser/a%2Fb')
    await expect.poll(() => page.locator(dn('table-name')).textContent()).toBe('a/b')
  })
})

import { readFileSync } from 'node:fs'
import { createServer, type Server } from 'node:http'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { openDatabase, openTable, startApp } from './support/app'
import { type Browser, dn, launchBrowser } from './support/browser'
import { setEditor } from './support/editor'
import { freePort, type RunningServer, startServer } from './support/server'
import { sqlite } from './support/sqlite'

// Markup that would run if a screen put stored text into the page as HTML.
const MARK = (where: string) => `<img src=x onerror="window.__ran='${where}'">`
const SCRIPT = '</script><script>window.__ran="script"</script>'

let server: RunningServer
let browser: Browser | undefined
let attacker: Server | undefined

beforeAll(async () => {
  server = await startServer()
})

afterAll(async () => {
  await server?.stop()
  await new Promise<void>((ok) => (attacker ? attacker.close(() => ok()) : ok()))
})

afterEach(async () => {
  await browser?.close()
  browser = undefined
})

const ran = (page: Page) => page.evaluate(() => (window as unknown as { __ran?: string }).__ran ?? null)

describe('another site', () => {
  it('cannot change or read anything through the user’s browser', async () => {
    const target = join(server.userDir, 'victim.db')
    sqlite(target, "CREATE TABLE t(x); INSERT INTO t VALUES ('mine');")
    const before = readFileSync(target)
    const evil = join(server.userDir, 'evil-source.db')
    sqlite(evil, 'CREATE TABLE pwned(x);')
    const evilBytes = readFileSync(evil).toString('base64')

    // The attacker's page: served from another address, so another site.
    const port = await freePort()
    const app = server.baseUrl
    const page = `<!doctype html><html><body>
      <form id="f" method="POST" enctype="text/plain" target="_blank" action="${app}/api/files/create">
        <input name='{"path":"form.db","x":"' value='"}'>
      </form>
      <script>
        window.results = {}
        const bytes = Uint8Array.from(atob('${evilBytes}'), (c) => c.charCodeAt(0))
        async function attack() {
          const tries = [
            ['upload', () => fetch('${app}/api/files/upload?path=victim.db&overwrite=true',
              { method: 'POST', mode: 'no-cors', credentials: 'include', body: bytes, headers: { 'Content-Type': 'text/plain' } })],
            ['create', () => fetch('${app}/api/files/create',
              { method: 'POST', mode: 'no-cors', credentials: 'include', body: '{"path":"fetch.db"}', headers: { 'Content-Type': 'text/plain' } })],
            ['settings', () => fetch('${app}/api/settings',
              { method: 'PUT', credentials: 'omit', body: '{"theme":"dark"}', headers: { 'Content-Type': 'application/json' } })],
            ['read', async () => { const r = await fetch('${app}/api/files/list'); return r.status + ' ' + (await r.text()) }],
          ]
          for (const [name, run] of tries) {
            try { const r = await run(); window.results[name] = typeof r === 'string' ? r : r.type + ' ' + r.status }
            catch (e) { window.results[name] = 'failed: ' + e.message }
          }
          document.getElementById('f').submit()
          window.done = true
        }
        attack()
      </script></body></html>`
    attacker = createServer((_, res) => res.writeHead(200, { 'Content-Type': 'text/html' }).end(page))
    await new Promise<void>((ok) => attacker!.listen(port, '127.0.0.1', ok))

    // Another site on a loopback address of its own name.
    browser = await launchBrowser({ args: ['--host-resolver-rules=MAP attacker.test 127.0.0.1'] })
    await browser.page.goto(`http://attacker.test:${port}/`)
    await browser.page.waitForFunction(() => (window as unknown as { done?: boolean }).done)
    await browser.page.waitForTimeout(500) // the form's POST lands in a new tab
    const results = await browser.page.evaluate(
      () => (window as unknown as { results: Record<string, string> }).results,
    )

    expect(results.read).toMatch(/^403 |^failed/)
    expect(results.read).not.toContain('victim.db')
    expect(readFileSync(target).equals(before)).toBe(true)
    const names = sqlite(join(server.userDir, 'victim.db'), "SELECT name FROM sqlite_master WHERE type='table';")
    expect(names.trim()).toBe('t')
    for (const made of ['form.db', 'fetch.db']) {
      expect(() => readFileSync(join(server.userDir, made))).toThrow()
    }
    const settings = await (await fetch(`${app}/api/settings`)).json()
    expect(settings.theme).not.toBe('dark')
    expect(server.log()).toContain('Refused cross-site request: POST /api/files/upload')
    expect(server.log()).toContain('Refused cross-site request: POST /api/files/create')
  })
})

describe('stored text', () => {
  it('shows as text on every screen and never runs', async () => {
    const table = `t${MARK('table')}`
    const column = `c${MARK('column')}`
    const quote = (name: string) => `"${name.replace(/"/g, '""')}"`
    const cell = (where: string) => `'${MARK(where).replace(/'/g, "''")}'`
    sqlite(
      join(server.userDir, `x${MARK('file').replace(/\//g, '')}.db`),
      `CREATE TABLE ${quote(table)}(id INTEGER PRIMARY KEY, ${quote(column)} TEXT, other TEXT);
       INSERT INTO ${quote(table)} VALUES (1, ${cell('cell')}, '${SCRIPT}'), (2, ${cell('cell')}, 'plain');
       CREATE INDEX ${quote(`i${MARK('index')}`)} ON ${quote(table)}(other);`,
    )
    const file = `x${MARK('file').replace(/\//g, '')}.db`
    browser = await startApp(server.baseUrl)
    const { page } = browser

    await openDatabase(page, server.baseUrl, file)
    // The overview, its DDL, the grid, a facet and the row detail.
    await page.locator(dn('schema-ddl-btn')).first().click()
    await expect.poll(() => page.locator(dn('schema-ddl')).first().textContent()).toContain('onerror')
    await openTable(page, table)
    expect(await page.locator(dn('table-name')).textContent()).toContain(MARK('table'))
    expect(await page.locator(dn('data-table-body')).textContent()).toContain(MARK('cell'))
    expect(await page.locator(dn('data-table-body')).textContent()).toContain(SCRIPT)
    await page.locator(dn('data-row')).first().locator(dn('open-row-btn')).click()
    await page.locator(dn('row-detail')).waitFor()
    expect(await page.locator(dn('row-detail')).textContent()).toContain(SCRIPT)
    await page.keyboard.press('Escape')
    await page.locator(dn('facet-btn')).click()
    await page.locator(`${dn('facet-column')}[data-column="other"]`).click()
    await page.locator(dn('facet-btn')).click()
    await expect.poll(() => page.locator(dn('facet-panel')).first().textContent()).toContain(SCRIPT)

    // The console: a result, an error naming the markup, the history, a saved query's name.
    await page.locator(dn('nav-query')).click()
    await page.locator(dn('query-page')).waitFor()
    await setEditor(page, `SELECT ${quote(column)}, '${SCRIPT}' AS ${quote(`a${MARK('alias')}`)} FROM ${quote(table)}`)
    await page.locator(dn('execute-sql-btn')).click()
    await expect.poll(() => page.locator(dn('query-result')).textContent()).toContain(MARK('cell'))
    await setEditor(page, `SELECT * FROM ${quote(`nope${MARK('error')}`)}`)
    await page.locator(dn('execute-sql-btn')).click()
    await expect.poll(() => page.locator(dn('query-error')).textContent()).toContain(MARK('error'))
    await page.locator(dn('history-tab')).click()
    await expect.poll(() => page.locator(dn('query-history')).textContent()).toContain('nope<img src=x onerror=')
    await page.locator(dn('save-query-btn')).click()
    await page.locator(dn('save-query-name')).fill(`q${MARK('saved')}`)
    await page.locator(dn('save-query-confirm')).click()
    await page.locator(dn('saved-tab')).click()
    await expect.poll(() => page.locator(dn('saved-entry')).first().textContent()).toContain(MARK('saved'))

    await page.waitForTimeout(300) // an <img onerror> fires once the broken picture fails
    expect(await ran(page)).toBeNull()
    expect(await page.locator('img[src="x"]').count()).toBe(0)
  })

  it('shows as text on the sign-in problem page', async () => {
    browser = await launchBrowser()
    const { page } = browser
    await page.goto(`${server.baseUrl}/auth/callback?error=${encodeURIComponent(MARK('provider'))}`)
    await page.locator(dn('auth-error-page')).waitFor()
    expect(await ran(page)).toBeNull()
    expect(await page.locator('img[src="x"]').count()).toBe(0)
  })
})

import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { openDatabase, recordRequests } from './support/app'
import { type Browser, dn, launchBrowser, PHONE, SCREENSHOT_DIR } from './support/browser'
import { editorValue, gridRows, pressInEditor, setEditor } from './support/editor'
import { type RunningServer, startServer } from './support/server'
import { sqlite, sqliteJson } from './support/sqlite'

let server: RunningServer
let browser: Browser
let file: string

const ROWS = 100_000
// The first screen of a result this large must be up within this long of the answer arriving.
const FIRST_SCREEN_MS = 300

beforeAll(async () => {
  server = await startServer()
  file = join(server.userDir, 'w.db')
  sqlite(
    file,
    `CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT, email TEXT, notes TEXT, photo BLOB);
     INSERT INTO customers VALUES (1, 'Ann', 'ann@example.com', 'line one' || char(10) || 'line two', x'00010203'),
       (2, 'Bo', '', NULL, NULL);
     CREATE TABLE many(id INTEGER PRIMARY KEY, label TEXT, amount REAL, code TEXT);
     WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ${ROWS})
       INSERT INTO many SELECT x, 'row ' || x, x * 1.5, hex(x) FROM c;`,
  )
})

afterAll(async () => {
  await server?.stop()
})

async function openQueryScreen(viewport?: { width: number; height: number }): Promise<Browser> {
  const opened = await launchBrowser(viewport ? { viewport } : {})
  await openDatabase(opened.page, server.baseUrl, 'w.db')
  // A narrow screen starts with the sidebar folded away.
  if (viewport && viewport.width < 1024) await opened.page.locator(dn('sidebar-toggle')).click()
  await opened.page.locator(dn('nav-query')).click()
  await opened.page.locator(dn('query-page')).waitFor()
  return opened
}

beforeEach(async () => {
  browser = await openQueryScreen()
  await browser.page.request.delete(`${server.baseUrl}/api/queries/history`)
})

afterEach(async () => {
  await browser?.close()
})

describe('SQL workbench', () => {
  it('completes column names after a table name, and runs only the selection', async () => {
    const { page } = browser
    const content = page.locator(`${dn('sql-editor')} .cm-content`)
    // The columns come from the schema endpoint once the screen opens.
    await page.waitForLoadState('networkidle')
    await content.click()
    await page.keyboard.type('SELECT customers.em')
    const option = page.locator('.cm-tooltip-autocomplete li[aria-selected]', { hasText: 'email' })
    await option.waitFor()
    // The list ignores keys for its first 75 ms (a fast typist's Enter is a line break): wait them out.
    await page.waitForTimeout(150)
    await page.keyboard.press('Enter')
    expect(await editorValue(page)).toBe('SELECT customers.email')
    // Highlighting: the keyword is marked as one.
    expect(await content.locator('span', { hasText: /^SELECT$/ }).count()).toBe(1)

    const sent = recordRequests(page, '/query')
    await setEditor(page, 'SELECT 1 AS first;\nSELECT name FROM customers ORDER BY id')
    await pressInEditor(page, 'Control+End')
    await pressInEditor(page, 'Shift+Home')
    await pressInEditor(page, 'Control+Enter')
    await page.locator(dn('query-result')).waitFor()
    expect(sent.map((r) => r.postData())).toEqual(['{"sql":"SELECT name FROM customers ORDER BY id"}'])
    expect(await gridRows(page)).toEqual([['Ann'], ['Bo']])
    // The editor keeps both statements.
    expect(await editorValue(page)).toBe('SELECT 1 AS first;\nSELECT name FROM customers ORDER BY id')

    // Formatting (Shift+Alt+F) rewrites the text in the SQLite dialect.
    await setEditor(page, 'select id,name from customers where id=1')
    await pressInEditor(page, 'Shift+Alt+F')
    await expect.poll(() => editorValue(page)).toBe('SELECT\n  id,\n  name\nFROM\n  customers\nWHERE\n  id = 1')
  })

  it('shows cells as the table screen does: NULL, empty text, cut text on demand, blobs by size', async () => {
    const { page } = browser
    await setEditor(page, 'SELECT name, email, notes, photo FROM customers ORDER BY id')
    await page.locator(dn('execute-sql-btn')).click()
    await page.locator(dn('query-result')).waitFor()
    const rows = await gridRows(page)
    expect(rows[1]).toEqual(['Bo', '', 'NULL', 'NULL'])
    expect(rows[0]?.[3]).toBe('BLOB 4 B')
    expect(rows[0]?.[2]).toContain('line one…')
    await page.locator(`${dn('result-row')}[data-row="0"] ${dn('cell-expand-btn')}`).click()
    expect(await page.locator(dn('cell-full-text')).textContent()).toBe('line one\nline two')
    await page.locator(dn('cell-full-close')).click()
  })

  it(`renders ${ROWS.toLocaleString('en')} rows a screen at a time and scrolls to the last`, async () => {
    const { page } = browser
    const times: number[] = []
    // The best of five: the other checks of `make test` share the cores.
    for (let attempt = 0; attempt < 5; attempt++) {
      // Stamps the moment the answer's body has arrived, and the first painted frame with rows.
      await page.evaluate(() => {
        const w = window as unknown as { arrived?: number; painted?: number }
        w.arrived = undefined
        w.painted = undefined
        const text = Response.prototype.text
        Response.prototype.text = async function (this: Response) {
          const body = await text.call(this)
          if (this.url.endsWith('/query')) w.arrived = performance.now()
          return body
        }
        const observer = new MutationObserver(() => {
          if (w.arrived !== undefined && document.querySelector('[data-name="result-row"]')) {
            observer.disconnect()
            requestAnimationFrame(() => setTimeout(() => (w.painted = performance.now())))
          }
        })
        observer.observe(document.body, { childList: true, subtree: true })
      })
      await setEditor(page, `SELECT * FROM many ${attempt % 2 ? 'ORDER BY id' : ''}`)
      await page.locator(dn('execute-sql-btn')).click()
      await page.waitForFunction(() => (window as unknown as { painted?: number }).painted !== undefined)
      times.push(
        await page.evaluate(() => {
          const w = window as unknown as { arrived: number; painted: number }
          return w.painted - w.arrived
        }),
      )
    }
    expect(await page.locator(dn('result-count')).textContent()).toContain(`Returned ${ROWS} rows`)
    // Only what is in view (and a little more) is in the page.
    expect(await page.locator(dn('result-row')).count()).toBeLessThan(80)

    const grid = page.locator(dn('result-grid'))
    await grid.evaluate((el) => (el.scrollTop = el.scrollHeight))
    await page.locator(`${dn('result-row')}[data-row="${ROWS - 1}"]`).waitFor()
    const last = await gridRows(page)
    expect(last.at(-1)).toEqual([
      String(ROWS),
      `row ${ROWS}`,
      String(ROWS * 1.5),
      Buffer.from(String(ROWS)).toString('hex').toUpperCase(),
    ])
    // The header stays in view.
    expect(await page.locator(dn('result-header')).first().isVisible()).toBe(true)

    // A column can be dragged wider.
    const handle = page.locator(dn('column-resize')).nth(1)
    const before = (await page.locator(dn('result-header')).nth(1).boundingBox())!.width
    const box = (await handle.boundingBox())!
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2)
    await page.mouse.down()
    await page.mouse.move(box.x + 120, box.y + box.height / 2, { steps: 4 })
    await page.mouse.up()
    expect((await page.locator(dn('result-header')).nth(1).boundingBox())!.width).toBeGreaterThan(before + 80)

    const best = Math.min(...times)
    mkdirSync(SCREENSHOT_DIR, { recursive: true })
    writeFileSync(join(SCREENSHOT_DIR, '..', 'first-screen.txt'), `${times.map((t) => t.toFixed(1)).join(' ')} ms\n`)
    expect(best).toBeLessThan(FIRST_SCREEN_MS)
  })

  it('keeps the history on the server: reused after a reload, searchable, and on another device', async () => {
    const { page } = browser
    await setEditor(page, "SELECT email FROM customers WHERE name = 'Ann'")
    await page.locator(dn('execute-sql-btn')).click()
    await page.locator(dn('query-result')).waitFor()
    await setEditor(page, 'SELECT count(*) FROM many')
    await page.locator(dn('execute-sql-btn')).click()
    await page.locator(dn('query-result')).waitFor()
    await expect.poll(() => page.locator(dn('history-entry')).count()).toBe(2)

    await page.reload()
    await page.locator(dn('query-page')).waitFor()
    const entries = page.locator(dn('history-entry'))
    await expect.poll(() => entries.count()).toBe(2)
    expect(await entries.first().textContent()).toContain('SELECT count(*) FROM many')
    await page.locator(dn('history-search')).fill('ann')
    await expect.poll(() => entries.count()).toBe(1)
    await entries.first().click()
    expect(await editorValue(page)).toBe("SELECT email FROM customers WHERE name = 'Ann'")

    // The same user on a phone: the panel sits behind a toggle and holds the same history.
    const phone = await openQueryScreen(PHONE)
    try {
      expect(await phone.page.locator(dn('query-history')).count()).toBe(0)
      await phone.page.locator(dn('query-panels-toggle')).click()
      await expect.poll(() => phone.page.locator(dn('history-entry')).count()).toBe(2)
      await phone.page.locator(dn('history-entry')).nth(1).click()
      expect(await editorValue(phone.page)).toBe("SELECT email FROM customers WHERE name = 'Ann'")
    } finally {
      await phone.close()
    }
  })

  it('saves a statement under a name and loads it with one click', async () => {
    const { page } = browser
    await setEditor(page, 'SELECT id FROM many WHERE amount > 10')
    await page.locator(dn('save-query-btn')).click()
    await page.locator(dn('save-query-name')).fill('Big amounts')
    await page.locator(dn('save-query-confirm')).click()
    const saved = page.locator(dn('saved-entry'))
    await saved.first().waitFor()
    expect(await saved.first().textContent()).toContain('Big amounts')

    await setEditor(page, '')
    await saved.first().click()
    expect(await editorValue(page)).toBe('SELECT id FROM many WHERE amount > 10')
    await page.locator(dn('saved-delete-btn')).first().click()
    await expect.poll(() => saved.count()).toBe(0)
  })

  it('explains a statement as a tree with the slow full scan marked, running nothing', async () => {
    const { page } = browser
    await setEditor(page, 'DELETE FROM many WHERE label IN (SELECT name FROM customers)')
    await page.locator(dn('explain-btn')).click()
    const plan = page.locator(dn('query-plan'))
    await plan.locator(dn('plan-node')).first().waitFor()
    expect(await page.locator(dn('confirm-dialog')).count()).toBe(0)
    const slow = plan.locator(dn('plan-slow-scan'))
    expect(await slow.count()).toBe(1)
    expect(await slow.textContent()).toContain('full scan of many (100,000 rows)')
    const depths = await plan
      .locator(dn('plan-node'))
      .evaluateAll((nodes) => nodes.map((n) => n.getAttribute('data-depth')))
    expect(depths).toContain('1')
    expect(sqliteJson(file, 'SELECT count(*) AS n FROM many')).toEqual([{ n: ROWS }])
  })
})

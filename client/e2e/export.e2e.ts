import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { openDatabase, openTable, toastTexts } from './support/app'
import { type Browser, dn, launchBrowser } from './support/browser'
import { type RunningServer, startServer } from './support/server'
import { sqlite } from './support/sqlite'

let server: RunningServer
let browser: Browser

beforeAll(async () => {
  server = await startServer()
  sqlite(
    join(server.userDir, 'e.db'),
    `CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, note TEXT);
     INSERT INTO items VALUES (1, 'plain', NULL), (2, 'a,b', 'two
lines'), (9007199254740993, 'big', ' lead');`,
  )
})

afterAll(async () => {
  await server?.stop()
})

beforeEach(async () => {
  browser = await launchBrowser()
  await openDatabase(browser.page, server.baseUrl, 'e.db')
  await openTable(browser.page, 'items')
})

afterEach(async () => {
  await browser?.close()
})

async function exportAs(page: Browser['page'], format: 'csv' | 'json' | 'sql', sql?: string): Promise<string> {
  await page.locator(dn('export-btn')).click()
  await page.locator(dn(`export-format-${format}`)).check()
  if (sql) {
    await page.locator(dn('export-scope-sql')).check()
    await page.locator(dn('export-sql-input')).fill(sql)
  }
  const download = page.waitForEvent('download')
  await page.locator(dn('export-confirm-btn')).click()
  const file = await download
  expect(file.suggestedFilename()).toBe(`${sql ? 'export' : 'items'}.${format}`)
  return readFileSync((await file.path())!, 'utf8')
}

describe('export', () => {
  it('downloads the shown table as CSV', async () => {
    const { page } = browser
    const text = await exportAs(page, 'csv')
    expect(text).toBe('id,name,note\n1,plain,\n2,"a,b","two\nlines"\n9007199254740993,big," lead"\n')
    expect(await toastTexts(page)).toContain('Export successful (CSV)')
    expect(await page.locator(dn('export-dialog')).count()).toBe(0)
  })

  it('downloads the rows the search shows as INSERT statements', async () => {
    const { page } = browser
    await page.locator(dn('search-all-input')).fill('b')
    await page.locator(dn('search-all-input')).press('Enter')
    await expect.poll(() => page.locator('tbody tr').count()).toBe(2)
    const text = await exportAs(page, 'sql')
    expect(text).toBe(
      `INSERT INTO "items"("id","name","note") VALUES(2,'a,b','two\nlines');\n` +
        `INSERT INTO "items"("id","name","note") VALUES(9007199254740993,'big',' lead');\n`,
    )
  })

  it('downloads a custom SELECT as JSON with exact integers', async () => {
    const { page } = browser
    const text = await exportAs(page, 'json', 'SELECT id, name FROM items WHERE id > 1')
    expect(text).toBe('[{"id":2,"name":"a,b"},{"id":9007199254740993,"name":"big"}]')
    expect(await toastTexts(page)).toContain('Export successful (JSON)')
  })

  it('reports a statement the server refuses', async () => {
    const { page } = browser
    await page.locator(dn('export-btn')).click()
    expect(await page.locator(dn('export-dialog')).textContent()).toContain('Current table: items')
    await page.locator(dn('export-scope-sql')).check()
    await page.locator(dn('export-sql-input')).fill('DELETE FROM items')
    await page.locator(dn('export-confirm-btn')).click()
    await expect.poll(() => toastTexts(page)).toContain('Export failed: Only SELECT queries can be exported')
    expect(sqlite(join(server.userDir, 'e.db'), 'SELECT count(*) FROM items;').trim()).toBe('3')
  })

  it('reports an export that the server breaks off half-way, saving nothing', async () => {
    const { page } = browser
    await page.locator(dn('export-btn')).click()
    await page.locator(dn('export-scope-sql')).check()
    // Fails at run time on the third row, after the first ones went out.
    await page
      .locator(dn('export-sql-input'))
      .fill("SELECT json(CASE WHEN b.id > 2 THEN 'not json' ELSE '1' END) FROM items a, items b")
    let downloads = 0
    page.on('download', () => downloads++)
    await page.locator(dn('export-confirm-btn')).click()
    await expect
      .poll(() => toastTexts(page))
      .toContain(
        'Export failed: the transfer was cut off before the end (the server could not finish reading the data); nothing was saved',
      )
    expect(downloads).toBe(0)
  })
})

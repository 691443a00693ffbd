import { join } from 'node:path'
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { openDatabase, openTable } from './support/app'
import { type Browser, dn, launchBrowser, screenshot } from './support/browser'
import { setEditor } from './support/editor'
import { type RunningServer, startServer } from './support/server'
import { sqlite } from './support/sqlite'

// The change history as a user meets it: a cell edited on the table screen
// and a DELETE run in the console both show in History with their rows, and
// undoing the DELETE brings the rows back into the file.

let server: RunningServer
let browser: Browser
let file: string

beforeAll(async () => {
  server = await startServer()
  file = join(server.userDir, 'h.db')
  sqlite(
    file,
    `CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, note TEXT);
     INSERT INTO items VALUES (1, 'one', 'a'), (2, 'two', 'b'), (3, 'three', 'c');`,
  )
})

afterAll(async () => {
  await server?.stop()
})

beforeEach(async () => {
  browser = await launchBrowser()
  await openDatabase(browser.page, server.baseUrl, 'h.db')
})

afterEach(async () => {
  await browser?.close()
})

describe('history screen', () => {
  it('lists an edit and a console DELETE with their rows, and undoes the DELETE', async () => {
    const { page } = browser
    const dump = () => sqlite(file, '.dump')

    // A cell edited through the row form.
    await openTable(page, 'items')
    const row1 = page
      .locator(dn('data-row'))
      .filter({ has: page.locator('td[data-column="id"]', { hasText: /^\s*1\s*$/ }) })
    await row1.locator(dn('edit-row-btn')).click()
    await page.locator(`${dn('edit-field')}[data-column="name"]`).fill('uno')
    await page.locator(dn('edit-dialog-save')).click()
    await page.locator(dn('edit-dialog')).waitFor({ state: 'detached' })
    expect(sqlite(file, 'SELECT name FROM items WHERE id = 1').trim()).toBe('uno')
    const beforeDelete = dump()

    // A DELETE in the console, confirmed.
    await page.locator(dn('nav-query')).click()
    await page.locator(dn('query-page')).waitFor()
    await setEditor(page, 'DELETE FROM items WHERE id >= 2')
    await page.locator(dn('execute-sql-btn')).click()
    await page.locator(dn('dialog-confirm-btn')).click()
    await page.locator(dn('query-affected')).waitFor()
    expect(sqlite(file, 'SELECT count(*) FROM items').trim()).toBe('1')

    // The table screen leads to that table's history: both changes, newest first.
    await openTable(page, 'items')
    await page.locator(dn('table-history-btn')).click()
    await page.locator(dn('history-page')).waitFor()
    expect(await page.locator(dn('history-note')).textContent()).toContain('other programs')
    const items = page.locator(dn('change-item'))
    await items.nth(1).waitFor()
    expect(await items.evaluateAll((els) => els.map((el) => el.getAttribute('data-kind')))).toEqual([
      'command',
      'update',
    ])
    expect(await items.nth(0).locator(dn('change-sql')).textContent()).toBe('DELETE FROM items WHERE id >= 2')

    // The edit's diff: the row before and after, the name marked changed.
    await items.nth(1).locator(dn('change-open')).click()
    const detail = page.locator(dn('change-detail'))
    await detail.locator(dn('change-row')).waitFor()
    expect(await detail.locator(`${dn('change-before')} td.changed`).allTextContents()).toEqual(['one'])
    expect(await detail.locator(`${dn('change-after')} td.changed`).allTextContents()).toEqual(['uno'])

    // The DELETE's diff: two rows deleted, then undone.
    await items.nth(0).locator(dn('change-open')).click()
    await expect.poll(() => detail.locator(dn('change-row')).count()).toBe(2)
    expect(await detail.locator(`${dn('change-row')}[data-op="delete"]`).count()).toBe(2)
    await items.nth(0).locator(dn('change-undo-btn')).click()
    await page.locator(`${dn('change-item')}[data-kind="undo"]`).waitFor()
    expect(dump()).toBe(beforeDelete)
    const command = page.locator(`${dn('change-item')}[data-kind="command"]`)
    expect(await command.getAttribute('data-undone')).toBe('true')

    // Another program changes a row back: the redo is refused and shows it.
    sqlite(file, "UPDATE items SET note = 'theirs' WHERE id = 2")
    const changed = dump()
    await command.locator(dn('change-redo-btn')).click()
    await page.locator(dn('conflict-item')).waitFor()
    expect(await page.locator(dn('conflict-item')).count()).toBe(1)
    expect(await page.locator(dn('conflict-item')).textContent()).toContain('theirs')
    expect(dump()).toBe(changed)
    await screenshot(page, 'history-conflict')
  })

  it('asks before putting a version back, saying what it takes back', async () => {
    const { page } = browser
    await page.locator(dn('nav-query')).click()
    await page.locator(dn('query-page')).waitFor()
    await setEditor(page, 'ALTER TABLE items ADD COLUMN extra TEXT')
    await page.locator(dn('execute-sql-btn')).click()
    await page.locator(dn('dialog-confirm-btn')).click()
    const extra = "SELECT count(*) FROM pragma_table_info('items') WHERE name = 'extra'"
    await expect.poll(() => sqlite(file, extra).trim()).toBe('1')
    // Another program adds two rows after it.
    sqlite(file, "INSERT INTO items(id, name) VALUES (10, 'ten'), (11, 'eleven')")
    const now = sqlite(file, '.dump')

    await openDatabase(page, server.baseUrl, 'h.db')
    await page.locator(dn('history-btn')).click()
    const restore = page.locator(dn('change-restore-btn')).first()
    await restore.click()
    const message = page.locator(dn('dialog-message'))
    await message.waitFor()
    expect(await message.textContent()).toContain('change table items back')
    expect(await message.textContent()).toContain('items: remove 2 rows')
    await page.locator(dn('dialog-cancel-btn')).click()
    expect(sqlite(file, '.dump')).toBe(now)

    await restore.click()
    await page.locator(dn('dialog-confirm-btn')).click()
    await expect.poll(() => sqlite(file, 'SELECT count(*) FROM items WHERE id >= 10').trim()).toBe('0')
    expect(sqlite(file, extra).trim()).toBe('0')
  })

  it('warns before a change of structure to a file too large to keep a copy of', async () => {
    const { page } = browser
    sqlite(join(server.userDir, 'big.db'), 'CREATE TABLE b(x); INSERT INTO b VALUES (zeroblob(270000000));')
    await openDatabase(page, server.baseUrl, 'big.db')
    await page.locator(dn('nav-query')).click()
    await setEditor(page, 'CREATE TABLE extra(a)')
    await page.locator(dn('execute-sql-btn')).click()
    const message = page.locator(dn('dialog-message'))
    await expect.poll(() => message.textContent()).toContain('cannot be undone')
    await page.locator(dn('dialog-confirm-btn')).click()
    await page.locator(dn('query-success')).waitFor()
    await openDatabase(page, server.baseUrl, 'big.db')
    await page.locator(dn('history-btn')).click()
    await page.locator(`${dn('change-item')}[data-kind="command"]`).waitFor()
    expect(await page.locator(dn('change-restore-btn')).count()).toBe(0)
  })
})

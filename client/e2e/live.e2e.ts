import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { columnTexts, openDatabase, openTable, startApp, toastTexts } from './support/app'
import { type Browser, dn, screenshot } from './support/browser'
import { type RunningServer, startServer } from './support/server'
import { sqlite, sqliteJson } from './support/sqlite'

// Another program's write, waiting for a lock as real programs do: the
// server reads the file while it follows it.
const otherProgram = (path: string, sql: string) => sqlite(path, sql, ['-cmd', '.timeout 5000'])

// Screens follow the file as other pages and programs change it, and a save
// over a value that moved since it was shown is refused and put to the user.

const FIXTURE = `
  CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT NOT NULL, note TEXT);
  INSERT INTO items VALUES (1, 'one', 'first'), (2, 'two', NULL), (3, 'three', 'third'), (4, 'four', 'fourth');`

const ROW_GONE = 'This row is no longer in the table'

let server: RunningServer
const open: Browser[] = []
let files = 0

beforeAll(async () => {
  server = await startServer()
})

afterAll(async () => {
  await server?.stop()
})

afterEach(async () => {
  await Promise.all(open.splice(0).map((b) => b.close()))
})

/** A file of its own for each test: no test sees another's edits. */
function freshFile(): { name: string; path: string } {
  const name = `live-${++files}.db`
  const path = join(server.userDir, name)
  sqlite(path, FIXTURE)
  return { name, path }
}

async function showTable(file: string, phone: boolean, theme: 'light' | 'dark' = 'light'): Promise<Page> {
  const browser = await startApp(server.baseUrl, { phone, theme })
  open.push(browser)
  const { page } = browser
  await openDatabase(page, server.baseUrl, file)
  if (phone) await page.locator(dn('sidebar-toggle')).click()
  await openTable(page, 'items')
  return page
}

const row = (page: Page, id: number) =>
  page
    .locator(dn('data-row'))
    .filter({ has: page.locator('td[data-column="id"]', { hasText: new RegExp(`^\\s*${id}\\s*$`) }) })
const cell = (page: Page, id: number, column: string) => row(page, id).locator(`td[data-column="${column}"]`)
const field = (page: Page, column: string) => page.locator(`${dn('edit-field')}[data-column="${column}"]`)
const nameOf = (path: string, id: number) =>
  sqliteJson<{ name: string }>(path, `SELECT name FROM items WHERE id=${id}`)[0]?.name

/** Milliseconds until `check` holds, polled every 20 ms; fails after `limit`. */
async function timeUntil(check: () => Promise<boolean>, limit = 5000): Promise<number> {
  const start = Date.now()
  while (!(await check())) {
    if (Date.now() - start > limit) throw new Error(`not seen within ${limit} ms`)
    await new Promise((resolve) => setTimeout(resolve, 20))
  }
  return Date.now() - start
}

/** Opens the cell's editor in the grid (desktop) and types a new text, not yet committed. */
async function startCellEdit(page: Page, id: number, column: string, text: string): Promise<void> {
  await cell(page, id, column).dblclick()
  const input = page.locator(dn('cell-editor-input'))
  await input.fill(text)
}

/** Opens the row form and types a new name, not yet saved. */
async function startFormEdit(page: Page, id: number, text: string): Promise<void> {
  await row(page, id).locator(dn('edit-row-btn')).click()
  await page.locator(dn('edit-dialog')).waitFor()
  await field(page, 'name').fill(text)
}

describe.each([
  ['desktop', false],
  ['phone', true],
])('following the file at %s width', (width, phone) => {
  it('shows an edit made in another page and a commit of the sqlite3 tool within a second', async () => {
    const file = freshFile()
    const watcher = await showTable(file.name, phone)
    const editor = await showTable(file.name, phone)
    if (!phone) {
      // The watching page's cell cursor and a picked row stay where they are.
      await row(watcher, 4).locator(dn('row-select')).check()
      await cell(watcher, 3, 'note').click()
      expect(await cell(watcher, 3, 'note').getAttribute('data-cursor')).toBe('true')
      await startCellEdit(editor, 2, 'name', 'deux')
    } else {
      await startFormEdit(editor, 2, 'deux')
    }
    // From the save in one page to the value in the other, the save's own trip included.
    const saved = Date.now()
    if (!phone) await editor.keyboard.press('Enter')
    else await editor.locator(dn('edit-dialog-save')).click()
    await timeUntil(async () => (await cell(watcher, 2, 'name').innerText()).trim() === 'deux')
    const otherPage = Date.now() - saved
    expect(nameOf(file.path, 2)).toBe('deux')
    if (!phone) {
      expect(await cell(watcher, 3, 'note').getAttribute('data-cursor')).toBe('true')
      expect(await row(watcher, 4).locator(dn('row-select')).isChecked()).toBe(true)
      expect(await row(watcher, 2).getAttribute('class')).toContain('flash')
    }

    otherProgram(file.path, "INSERT INTO items VALUES (5, 'five', 'from the tool');")
    const outside = await timeUntil(async () => (await row(watcher, 5).count()) === 1)
    await expect.poll(() => watcher.locator(dn('row-count-badge')).innerText()).toContain('5 rows')
    console.info(
      `[live ${width}] another page's edit shown after ${otherPage} ms, the tool's insert after ${outside} ms`,
    )
    expect(otherPage).toBeLessThan(1000)
    expect(outside).toBeLessThan(1000)
    if (!phone) {
      // The overview's and the sidebar's counts follow too.
      await watcher.locator(dn('sidebar-back-btn')).click()
      await watcher.locator(dn('db-overview')).waitFor()
      const count = watcher.locator(`${dn('table-link-items')} ${dn('table-link-count')}`)
      await expect.poll(() => count.innerText()).toBe('5')
      otherProgram(file.path, "INSERT INTO items VALUES (7, 'seven', NULL);")
      await expect.poll(() => count.innerText()).toBe('6')
      await expect.poll(() => watcher.locator(dn('nav-table-items')).innerText()).toContain('6')
    }
  })

  it('says a row deleted by another program is gone, from the row form and never as saved', async () => {
    const file = freshFile()
    const page = await showTable(file.name, phone)
    await startFormEdit(page, 3, 'gone?')
    otherProgram(file.path, 'DELETE FROM items WHERE id=3;')
    await page.locator(dn('edit-dialog-save')).click()
    await expect.poll(() => page.locator(dn('edit-error')).innerText()).toBe(ROW_GONE)
    expect(await toastTexts(page)).not.toContain('Update successful')
    await page.locator(dn('edit-dialog-cancel')).click()
    await expect.poll(() => row(page, 3).count()).toBe(0)
    expect(sqliteJson(file.path, 'SELECT id FROM items WHERE id=3')).toEqual([])
  })

  it('puts a conflicting form save to the user: keep mine, then take theirs', async () => {
    const file = freshFile()
    const page = await showTable(file.name, phone, phone ? 'dark' : 'light')
    await startFormEdit(page, 1, 'mine')
    otherProgram(file.path, "UPDATE items SET name='theirs' WHERE id=1;")
    await page.locator(dn('edit-dialog-save')).click()
    const conflict = page.locator(dn('edit-conflict'))
    await conflict.waitFor()
    expect(await conflict.locator(dn('conflict-row')).allInnerTexts()).toEqual([
      expect.stringMatching(/name\s+one\s+theirs\s+mine/),
    ])
    await screenshot(page, `live-form-conflict-${width}`)
    await conflict.locator(dn('conflict-keep-btn')).click()
    await page.locator(dn('edit-dialog')).waitFor({ state: 'detached' })
    await expect.poll(() => nameOf(file.path, 1)).toBe('mine')
    await expect.poll(async () => (await cell(page, 1, 'name').innerText()).trim()).toBe('mine')

    await startFormEdit(page, 1, 'mine again')
    otherProgram(file.path, "UPDATE items SET name='theirs again' WHERE id=1;")
    await page.locator(dn('edit-dialog-save')).click()
    await page.locator(dn('conflict-take-btn')).click()
    await page.locator(dn('edit-dialog')).waitFor({ state: 'detached' })
    await expect.poll(async () => (await cell(page, 1, 'name').innerText()).trim()).toBe('theirs again')
    expect(nameOf(file.path, 1)).toBe('theirs again')
  })

  it('pauses: counts what arrived, refreshes on request, and says when the table is gone', async () => {
    const file = freshFile()
    const page = await showTable(file.name, phone)
    await page.locator(dn('live-pause-btn')).click()
    otherProgram(file.path, "INSERT INTO items VALUES (6, 'six', NULL);")
    await expect.poll(() => page.locator(dn('live-missed')).innerText()).toMatch(/[1-9] changes? arrived/)
    expect(await row(page, 6).count()).toBe(0)
    await screenshot(page, `live-paused-${width}`)
    await page.locator(dn('live-refresh-btn')).click()
    await expect.poll(() => row(page, 6).count()).toBe(1)
    await page.locator(dn('live-resume-btn')).click()
    await expect.poll(() => page.locator(dn('live-paused')).count()).toBe(0)

    otherProgram(file.path, 'ALTER TABLE items RENAME TO things;')
    await expect
      .poll(() => page.locator(dn('table-gone')).innerText())
      .toContain('"items" is no longer in the database')
    expect(await page.locator(dn('data-row')).count()).toBe(0)
    await screenshot(page, `live-gone-${width}`)
  })
})

describe('the history screen', () => {
  it('shows an entry made in another page as it arrives', async () => {
    const file = freshFile()
    const watcher = await showTable(file.name, false)
    await watcher.locator(dn('table-history-btn')).click()
    await watcher.locator(dn('history-page')).waitFor()
    const entries = watcher.locator(dn('change-item'))
    const before = await entries.count()
    const editor = await showTable(file.name, false)
    await startCellEdit(editor, 3, 'note', 'noted')
    await editor.keyboard.press('Enter')
    await expect.poll(() => entries.count(), { timeout: 3000 }).toBe(before + 1)
  })
})

describe('the grid at desktop width', () => {
  it('says an edited cell of a deleted row is gone and drops the row', async () => {
    const file = freshFile()
    const page = await showTable(file.name, false)
    await startCellEdit(page, 4, 'name', 'gone?')
    otherProgram(file.path, 'DELETE FROM items WHERE id=4;')
    // The open editor keeps the page as it is.
    await new Promise((resolve) => setTimeout(resolve, 1200))
    expect(await row(page, 4).count()).toBe(1)
    await page.keyboard.press('Enter')
    await expect.poll(() => toastTexts(page)).toContain(ROW_GONE)
    await expect.poll(() => row(page, 4).count()).toBe(0)
    expect(await columnTexts(page, 'name')).toEqual(['one', 'two', 'three'])
  })

  it('puts a conflicting cell save to the user: keep mine, then take theirs, in both languages', async () => {
    const file = freshFile()
    const page = await showTable(file.name, false, 'dark')
    await startCellEdit(page, 2, 'note', 'mine')
    otherProgram(file.path, "UPDATE items SET note='theirs' WHERE id=2;")
    await page.keyboard.press('Enter')
    const dialog = page.locator(dn('conflict-dialog'))
    await dialog.waitFor()
    expect(await dialog.locator(dn('conflict-saw')).innerText()).toBe('NULL')
    expect(await dialog.locator(dn('conflict-now')).innerText()).toBe('theirs')
    expect(await dialog.locator(dn('conflict-wanted')).innerText()).toBe('mine')
    await screenshot(page, 'live-grid-conflict-desktop-dark')
    await dialog.locator(dn('conflict-keep-btn')).click()
    await dialog.waitFor({ state: 'detached' })
    await expect
      .poll(() => sqliteJson<{ note: string }>(file.path, 'SELECT note FROM items WHERE id=2')[0]?.note)
      .toBe('mine')
    await expect.poll(async () => (await cell(page, 2, 'note').innerText()).trim()).toBe('mine')

    await page.evaluate(() => localStorage.setItem('tessaly-locale', 'zh-CN'))
    await page.reload()
    await page.locator(dn('data-table-body')).waitFor()
    await startCellEdit(page, 2, 'note', 'mine again')
    otherProgram(file.path, "UPDATE items SET note='theirs again' WHERE id=2;")
    await page.keyboard.press('Enter')
    await dialog.waitFor()
    expect(await dialog.innerText()).toContain('保留我的')
    await screenshot(page, 'live-grid-conflict-desktop-zh')
    await dialog.locator(dn('conflict-take-btn')).click()
    await dialog.waitFor({ state: 'detached' })
    await expect.poll(async () => (await cell(page, 2, 'note').innerText()).trim()).toBe('theirs again')
    expect(sqliteJson<{ note: string }>(file.path, 'SELECT note FROM items WHERE id=2')[0]?.note).toBe('theirs again')
  })
})

import { copyFileSync } from 'node:fs'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { columnTexts, openDatabase, openTable, toastTexts } from './support/app'
import { type Browser, dn, launchBrowser } from './support/browser'
import { type RunningServer, startServer } from './support/server'
import { sqlite } from './support/sqlite'

// The grid as a spreadsheet: every edit made in place is checked against the
// file's whole content, which a copy changed by the sqlite3 tool the way the
// edit should have must match.

const FIXTURE = `
  CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT NOT NULL, note TEXT, n INTEGER);
  INSERT INTO items VALUES (1, 'one', 'first', 10), (2, 'two', NULL, 20), (3, 'three', 'third', 30), (4, 'four', 'fourth', 40);
  CREATE TABLE nokey(a TEXT, b INTEGER);
  INSERT INTO nokey VALUES ('x', 1), ('x', 1);
  CREATE VIEW names AS SELECT id, name FROM items;
  CREATE TABLE many(id INTEGER PRIMARY KEY, v TEXT, w TEXT);
  WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 130)
    INSERT INTO many SELECT i, 'v' || i, 'w' || (i % 4) FROM k;`

let server: RunningServer
let browser: Browser
let file: string
let expected: string

const dump = (path: string) => sqlite(path, '.dump')

/** Changes the expected copy and waits until the file shows the same content. */
async function expectFile(sql: string): Promise<void> {
  sqlite(expected, sql)
  const want = dump(expected)
  await expect.poll(() => dump(file), { timeout: 5000 }).toBe(want)
}

beforeAll(async () => {
  server = await startServer()
  file = join(server.userDir, 'grid.db')
  expected = join(server.workDir, 'grid-expected.db')
  sqlite(file, FIXTURE)
  copyFileSync(file, expected)
})

afterAll(async () => {
  await server?.stop()
})

beforeEach(async () => {
  browser = await launchBrowser()
  await openDatabase(browser.page, server.baseUrl, 'grid.db')
})

afterEach(async () => {
  await browser?.close()
})

const cell = (page: Page, id: number, column: string) =>
  page
    .locator(dn('data-row'))
    .filter({ has: page.locator('td[data-column="id"]', { hasText: new RegExp(`^\\s*${id}\\s*$`) }) })
    .locator(`td[data-column="${column}"]`)
const editor = (page: Page) => page.locator(dn('cell-editor-input'))

/** Sends a clipboard event to the grid as the browser does for Ctrl+C or Ctrl+V; the copied text for a copy. */
function clipboard(page: Page, type: 'copy' | 'paste', text = ''): Promise<string> {
  return page.locator(dn('table-area-wrapper')).evaluate(
    (grid, { type, text }) => {
      const data = new DataTransfer()
      if (text) data.setData('text/plain', text)
      grid.dispatchEvent(new ClipboardEvent(type, { clipboardData: data, bubbles: true, cancelable: true }))
      return data.getData('text/plain')
    },
    { type, text },
  )
}

describe('editing in place', () => {
  it('edits, cancels, sets NULL and tabs through a row, each commit one write', async () => {
    const { page } = browser
    await openTable(page, 'items')

    await cell(page, 2, 'name').dblclick()
    await editor(page).fill('Two')
    await page.keyboard.press('Enter')
    await expectFile(`UPDATE items SET name = 'Two' WHERE id = 2`)
    // Enter moved the cursor down; the cell shows the saved value.
    expect(await cell(page, 3, 'name').getAttribute('data-cursor')).toBe('true')
    expect(((await cell(page, 2, 'name').textContent()) ?? '').trim()).toBe('Two')

    // Escape drops what was typed.
    await page.keyboard.press('Enter')
    await editor(page).fill('nothing')
    await page.keyboard.press('Escape')
    expect(await editor(page).count()).toBe(0)
    expect(((await cell(page, 3, 'name').textContent()) ?? '').trim()).toBe('three')
    expect(dump(file)).toBe(dump(expected))

    // Typing on a cell starts editing it; several lines; Tab saves and moves right.
    await cell(page, 1, 'name').click()
    await page.keyboard.type('Uno')
    await page.keyboard.press('Tab')
    await page.keyboard.press('Enter')
    await editor(page).fill('line 1\nline 2')
    await page.keyboard.press('Tab')
    await page.keyboard.type('11')
    await page.keyboard.press('Tab')
    await expectFile(`UPDATE items SET name = 'Uno', note = 'line 1' || char(10) || 'line 2', n = 11 WHERE id = 1`)
    expect(sqlite(file, 'SELECT typeof(n) FROM items WHERE id = 1').trim()).toBe('integer')

    // NULL through the editor's button and through Ctrl+Shift+N.
    await cell(page, 3, 'note').dblclick()
    await page.locator(dn('cell-editor-null')).click()
    await cell(page, 4, 'note').dblclick()
    await page.keyboard.press('Control+Shift+N')
    await expectFile(`UPDATE items SET note = NULL WHERE id IN (3, 4)`)

    // A key cell is changed in the row form: the reason is said, nothing opens.
    await cell(page, 1, 'id').dblclick()
    expect(await editor(page).count()).toBe(0)
    await expect.poll(() => toastTexts(page)).toContain('A key column is changed in the row form')
  })

  it('copies a range as TSV and pastes a 2x3 range in one change after showing it', async () => {
    const { page } = browser
    await openTable(page, 'items')
    await cell(page, 1, 'name').click()
    await page.keyboard.press('Shift+ArrowDown')
    await page.keyboard.press('Shift+ArrowRight')
    const copied = await clipboard(page, 'copy')
    const name1 = sqlite(file, 'SELECT name FROM items WHERE id = 1').trim()
    const note = (id: number) => sqlite(file, `SELECT ifnull(note, '') FROM items WHERE id = ${id}`).replace(/\n$/, '')
    const quoted = (text: string) => (/[\t\n"]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text)
    expect(copied).toBe(
      `${name1}\t${quoted(note(1))}\n${sqlite(file, 'SELECT name FROM items WHERE id = 2').trim()}\t${note(2)}`,
    )

    await cell(page, 2, 'name').click()
    await clipboard(page, 'paste', 'P1\t"say ""hi"""\t21\r\nP2\tQ2\t31\r\n')
    await page.locator(dn('confirm-dialog')).waitFor()
    expect(await page.locator(dn('grid-change-row')).count()).toBe(2)
    await page.locator(dn('dialog-confirm-btn')).click()
    await expectFile(`UPDATE items SET name = 'P1', note = 'say "hi"', n = 21 WHERE id = 2;
                      UPDATE items SET name = 'P2', note = 'Q2', n = 31 WHERE id = 3;`)
    // A paste cancelled changes nothing.
    await clipboard(page, 'paste', 'x\ty')
    await page.locator(dn('dialog-cancel-btn')).click()
    expect(dump(file)).toBe(dump(expected))
  })

  it('clears cells to NULL and deletes picked rows, each after a confirmation', async () => {
    const { page } = browser
    await openTable(page, 'items')
    await cell(page, 2, 'note').click()
    await page.keyboard.press('Shift+ArrowRight')
    await page.keyboard.press('Delete')
    await page.locator(dn('dialog-confirm-btn')).click()
    await expectFile(`UPDATE items SET note = NULL, n = NULL WHERE id = 2`)

    // A refused item leaves every row as it was, and the message names its row.
    await cell(page, 3, 'name').click()
    await page.keyboard.press('Shift+ArrowUp')
    await page.keyboard.press('Delete')
    await page.locator(dn('dialog-confirm-btn')).click()
    await expect.poll(() => toastTexts(page).then((texts) => texts.join('\n'))).toMatch(/Row id = 2\).*NOT NULL/)
    expect(dump(file)).toBe(dump(expected))

    const rowBox = (id: number) => cell(page, id, 'id').locator('xpath=..').locator(dn('row-select'))
    await rowBox(1).check()
    await rowBox(4).check()
    expect(await page.locator(dn('selected-rows-bar')).textContent()).toContain('2 rows selected')
    await page.locator(dn('delete-selected-btn')).click()
    expect(await page.locator(dn('grid-change-row')).count()).toBe(2)
    await page.locator(dn('dialog-confirm-btn')).click()
    await expectFile(`DELETE FROM items WHERE id IN (1, 4)`)
    await expect.poll(() => columnTexts(page, 'id')).toEqual(['2', '3'])
  })

  it('edits a table without a key by its rowid and keeps a view read-only, saying so', async () => {
    const { page } = browser
    await openTable(page, 'nokey')
    expect(await page.locator(dn('grid-by-rowid')).count()).toBe(1)
    // Two rows alike: the edit reaches only the one edited.
    await page
      .locator(`${dn('data-row')} td[data-column="a"]`)
      .nth(1)
      .dblclick()
    await editor(page).fill('y')
    await page.keyboard.press('Enter')
    await expectFile(`UPDATE nokey SET a = 'y' WHERE rowid = 2`)

    await page.goBack()
    await openTable(page, 'names')
    expect(await page.locator(dn('grid-read-only')).textContent()).toContain('view')
    expect(await page.locator(dn('add-row-btn')).count()).toBe(0)
    expect(await page.locator(dn('import-btn')).count()).toBe(0)
    await page
      .locator(`${dn('data-row')} td[data-column="name"]`)
      .first()
      .dblclick()
    expect(await editor(page).count()).toBe(0)
  })

  it('undoes and redoes the last edit with Ctrl+Z and Ctrl+Shift+Z, naming it', async () => {
    const { page } = browser
    await openTable(page, 'many')
    await cell(page, 5, 'v').dblclick()
    await editor(page).fill('changed')
    await page.keyboard.press('Enter')
    await expectFile(`UPDATE many SET v = 'changed' WHERE id = 5`)
    await page.keyboard.press('Control+z')
    await expectFile(`UPDATE many SET v = 'v5' WHERE id = 5`)
    await expect
      .poll(() => toastTexts(page))
      .toContainEqual(expect.stringContaining('Undone: Row edited (1 row) in many'))
    await expect.poll(async () => (await cell(page, 5, 'v').textContent())?.trim()).toBe('v5')
    await page.keyboard.press('Control+Shift+Z')
    await expectFile(`UPDATE many SET v = 'changed' WHERE id = 5`)
    await expect.poll(() => toastTexts(page)).toContainEqual(expect.stringContaining('Redone'))
    await expect.poll(async () => (await cell(page, 5, 'v').textContent())?.trim()).toBe('changed')
  })
})

describe('paging', () => {
  it('jumps to a typed page and the last, remembers the page size, keeps hidden columns and facets', async () => {
    const { page } = browser
    await openTable(page, 'many')
    await page.locator(dn('page-number-input')).fill('2')
    await page.keyboard.press('Enter')
    await expect.poll(() => columnTexts(page, 'id').then((ids) => ids[0])).toBe('51')
    await page.locator(dn('last-page-btn')).click()
    await expect.poll(() => columnTexts(page, 'id').then((ids) => ids.at(-1))).toBe('130')
    expect(new URL(page.url()).searchParams.get('page')).toBe('3')
    await page.locator(dn('first-page-btn')).click()
    await expect.poll(() => columnTexts(page, 'id').then((ids) => ids[0])).toBe('1')

    await page.locator(dn('page-size-select')).selectOption('20')
    await expect.poll(() => page.locator(dn('data-row')).count()).toBe(20)
    await page.locator(dn('column-selector-toggle')).click()
    await page.locator(`${dn('column-menu-item')}[data-column="v"]`).click()
    await page.locator(dn('table-name')).click()
    await page.locator(dn('facet-btn')).click()
    await page.locator(`${dn('facet-column')}[data-column="w"]`).click()
    await page.locator(dn('table-name')).click()
    await page.locator(dn('facet-panel')).waitFor()
    const address = new URL(page.url())
    expect(address.searchParams.getAll('hide')).toEqual(['v'])
    expect(address.searchParams.getAll('facet')).toEqual(['w'])

    await page.reload()
    await page.locator(dn('facet-panel')).waitFor()
    await page.locator(dn('data-row')).first().waitFor()
    await expect.poll(() => page.locator(dn('data-row')).count()).toBe(20)
    expect(await page.locator(`${dn('data-row')} td[data-column="v"]`).count()).toBe(0)

    // An address without a size (a bookmark, another table) means the size last chosen.
    const plain = new URL(page.url())
    for (const name of ['size', 'hide', 'facet']) plain.searchParams.delete(name)
    await page.goto(plain.toString())
    await page.locator(dn('data-row')).first().waitFor()
    await expect.poll(() => page.locator(dn('data-row')).count()).toBe(20)
    expect(await page.locator(`${dn('data-row')} td[data-column="v"]`).count()).toBe(20)
  })
})

import { copyFileSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { columnTexts, openDatabase, openTable, toastTexts } from './support/app'
import { type Browser, dn, launchBrowser, PHONE, screenshot } from './support/browser'
import { type RunningServer, startServer } from './support/server'
import { sqlite } from './support/sqlite'

// Edits through the screens change what the user changed and nothing else:
// after each one the file's whole content is compared with that of a copy
// changed by the sqlite3 tool the way the edit should have changed it.

const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==',
  'base64',
)

const FIXTURE = `
  CREATE TABLE authors(id INTEGER PRIMARY KEY, name TEXT NOT NULL, born DATE, bio TEXT, photo BLOB);
  CREATE TABLE books(id INTEGER PRIMARY KEY, title TEXT, author_id INTEGER REFERENCES authors(id) ON DELETE CASCADE);
  INSERT INTO authors VALUES
    (1, 'Jane Austen', '1775-12-16', 'She wrote six novels.' || char(10) || 'She wrote letters.' || char(10) || 'She died in 1817.', x'00ff10'),
    (2, 'Tab Person', '1800-01-01 10:00', char(9) || '  lead' || char(13) || char(10) || 'trail  ', NULL),
    (3, 'Plain', NULL, 'one line', NULL);
  INSERT INTO books VALUES (1, 'Emma', 1), (2, 'Persuasion', 1), (3, 'Other', 2);`

let server: RunningServer
let browser: Browser
let file: string
let expected: string

/** Every table's content, cell by cell as SQL literals: equal dumps mean equal data. */
const dump = (path: string) => sqlite(path, '.dump')

beforeAll(async () => {
  server = await startServer()
  file = join(server.userDir, 'lib.db')
  expected = join(server.workDir, 'expected.db')
  sqlite(file, FIXTURE)
  copyFileSync(file, expected)
})

afterAll(async () => {
  await server?.stop()
})

beforeEach(async () => {
  browser = await launchBrowser()
  await openDatabase(browser.page, server.baseUrl, 'lib.db')
  await openTable(browser.page, 'authors')
})

afterEach(async () => {
  await browser?.close()
})

const rowOf = (page: Page, id: number) =>
  page
    .locator(dn('data-row'))
    .filter({ has: page.locator('td[data-column="id"]', { hasText: new RegExp(`^\\s*${id}\\s*$`) }) })
const field = (page: Page, column: string) => page.locator(`${dn('edit-field')}[data-column="${column}"]`)

async function openEdit(page: Page, id: number): Promise<void> {
  await rowOf(page, id).locator(dn('edit-row-btn')).click()
  await page.locator(dn('edit-dialog')).waitFor()
}

async function save(page: Page): Promise<void> {
  await page.locator(dn('edit-dialog-save')).click()
  await page.locator(dn('edit-dialog')).waitFor({ state: 'detached' })
}

/** Types at the very end of a text field, after its last line. */
async function typeAtEnd(page: Page, column: string, text: string): Promise<void> {
  await field(page, column).focus()
  await page.keyboard.press('Control+End')
  await page.keyboard.type(text)
}

interface Edit {
  name: string
  act: (page: Page) => Promise<void>
  /** The same change made with the sqlite3 tool on the expected copy. */
  sql: string
}

const edits: Edit[] = [
  {
    name: 'a neighbour of multi-line text, a date and a blob',
    act: async (page) => {
      await openEdit(page, 1)
      expect(await field(page, 'bio').inputValue()).toBe('She wrote six novels.\nShe wrote letters.\nShe died in 1817.')
      await field(page, 'name').fill('Jane A.')
      await save(page)
    },
    sql: "UPDATE authors SET name = 'Jane A.' WHERE id = 1;",
  },
  {
    name: 'multi-line text itself, with CRLF, a tab and blanks at both ends',
    act: async (page) => {
      await openEdit(page, 2)
      await typeAtEnd(page, 'bio', '!')
      await save(page)
    },
    sql: "UPDATE authors SET bio = bio || '!' WHERE id = 2;",
  },
  {
    name: 'a date, which the form shows as stored',
    act: async (page) => {
      expect((await columnTexts(page, 'born')).slice(0, 2)).toEqual(['1775-12-16', '1800-01-01 10:00'])
      await openEdit(page, 1)
      expect(await field(page, 'born').inputValue()).toBe('1775-12-16')
      await field(page, 'born').fill('1775-12-17')
      await save(page)
    },
    sql: "UPDATE authors SET born = '1775-12-17' WHERE id = 1;",
  },
  {
    name: 'a picture chosen then cancelled, then chosen and saved',
    act: async (page) => {
      await openEdit(page, 3)
      const upload = page.locator(`${dn('cell-blob-upload')}[data-column="photo"]`)
      const picture = { name: 'dot.png', mimeType: 'image/png', buffer: PNG }
      await upload.setInputFiles(picture)
      await page.locator(`${dn('cell-blob-pending')}[data-column="photo"]`).waitFor()
      expect(sqlite(file, 'SELECT typeof(photo) FROM authors WHERE id = 3').trim()).toBe('null')
      await page.locator(dn('edit-dialog-cancel')).click()
      await page.locator(dn('edit-dialog')).waitFor({ state: 'detached' })
      expect(sqlite(file, 'SELECT typeof(photo) FROM authors WHERE id = 3').trim()).toBe('null')

      await openEdit(page, 3)
      await upload.setInputFiles(picture)
      await save(page)
      const thumb = rowOf(page, 3).locator(`td[data-column="photo"] ${dn('cell-thumbnail')}`)
      await expect.poll(() => thumb.evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth)).toBe(1)
    },
    sql: `UPDATE authors SET photo = x'${PNG.toString('hex')}' WHERE id = 3;`,
  },
  {
    name: 'a row other rows point at, with foreign keys enforced',
    act: async (page) => {
      await rowOf(page, 1).locator(dn('delete-row-btn')).click()
      const message = page.locator(`${dn('confirm-dialog')} ${dn('dialog-message')}`)
      await expect.poll(() => message.textContent()).toContain('2 rows in books point at it.')
      expect(await message.textContent()).toBe(
        'Row id = 1 of authors.\n2 rows in books point at it.\n' +
          'Foreign keys are enforced: their ON DELETE rules decide what happens to those rows.',
      )
      await page.locator(dn('dialog-confirm-btn')).click()
      await expect.poll(() => toastTexts(page)).toContain('Deleted 1 row')
    },
    sql: 'PRAGMA foreign_keys = ON; DELETE FROM authors WHERE id = 1;',
  },
]

describe('edits through the screens', () => {
  // One after another on one file: each compares the whole file with the expected copy.
  it.each(edits.map((e) => [e.name, e] as const))('%s changes only what it should', async (_, edit) => {
    await edit.act(browser.page)
    sqlite(expected, edit.sql)
    await expect.poll(() => dump(file)).toBe(dump(expected))
  })

  it('leaves rows pointing at nothing only when the user switched enforcement off, and says so', async () => {
    const { page } = browser
    await page.goto(`${server.baseUrl}/browser?db=lib.db`)
    const toggle = page.locator(dn('foreign-keys-toggle'))
    await toggle.waitFor()
    expect(await toggle.isChecked()).toBe(true)
    await toggle.uncheck()
    await expect.poll(() => toastTexts(page)).toContain('Foreign keys are no longer enforced on this database')
    await openTable(page, 'authors')
    await rowOf(page, 2).locator(dn('delete-row-btn')).click()
    const message = page.locator(`${dn('confirm-dialog')} ${dn('dialog-message')}`)
    await expect
      .poll(() => message.textContent())
      .toBe(
        'Row id = 2 of authors.\n1 row in books points at it.\n' +
          'Foreign keys are not enforced: those rows will point at a row that is gone.',
      )
    await screenshot(page, 'delete-confirm-references')
    await page.locator(dn('dialog-confirm-btn')).click()
    await expect.poll(() => toastTexts(page)).toContain('Deleted 1 row')
    sqlite(expected, 'DELETE FROM authors WHERE id = 2;')
    expect(dump(file)).toBe(dump(expected))
  })
})

describe('a damaged table', () => {
  let damaged: string

  beforeAll(() => {
    damaged = join(server.userDir, 'damaged.db')
    const rows = Array.from({ length: 400 }, (_, i) => `(${i}, '${'x'.repeat(60)}')`).join(',')
    sqlite(
      damaged,
      `CREATE TABLE good(id INTEGER PRIMARY KEY); INSERT INTO good VALUES (1);
      CREATE TABLE bad(id INTEGER PRIMARY KEY, v TEXT); INSERT INTO bad VALUES ${rows};`,
    )
    const root = Number(sqlite(damaged, "SELECT rootpage FROM sqlite_schema WHERE name = 'bad';").trim())
    const size = Number(sqlite(damaged, 'PRAGMA page_size;').trim())
    // The table's first page overwritten: its rows cannot be read, the schema still can.
    const content = readFileSync(damaged)
    content.fill(0xa5, (root - 1) * size, root * size)
    writeFileSync(damaged, content)
  })

  it.each([
    ['desktop', undefined],
    ['phone', PHONE],
  ])(
    'shows the error alone, marks it in the table list, and the console shows the check report (%s)',
    async (label, viewport) => {
      await browser.close()
      browser = await launchBrowser(viewport ? { viewport } : {})
      const { page } = browser
      await openDatabase(page, server.baseUrl, 'damaged.db')
      expect(await page.locator(`${dn('table-link-bad')} .damaged`).textContent()).toBe('!')
      expect((await page.locator(dn('table-link-good')).textContent())?.trim()).toContain('1')
      await page.goto(`${server.baseUrl}/browser/bad?db=damaged.db`)
      await page.locator(dn('table-error')).waitFor()
      expect(await page.locator(dn('table-error')).textContent()).toContain('database disk image is malformed')
      for (const gone of ['data-table-body', 'add-row-btn', 'row-count-badge', 'column-count', 'import-btn']) {
        expect(await page.locator(dn(gone)).count(), gone).toBe(0)
      }
      await screenshot(page, `damaged-table-${label}`)

      const report = await page.evaluate(async (dbPath) => {
        const open = await fetch('/api/databases/open', { method: 'POST', body: JSON.stringify({ path: dbPath }) })
        const { dbID } = (await open.json()) as { dbID: string }
        const answer = await fetch(`/api/databases/${dbID}/query`, {
          method: 'POST',
          body: JSON.stringify({ sql: 'PRAGMA integrity_check' }),
        })
        return answer.json() as Promise<{ rows: string[][] }>
      }, 'damaged.db')
      expect(report.rows[0]?.[0]).toMatch(/^\*\*\* in database main \*\*\*\nPage \d+: /)
    },
  )
})

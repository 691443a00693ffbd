import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { type Browser, dn, launchBrowser, PHONE, screenshot } from './support/browser'
import { type RunningServer, startServer } from './support/server'
import { sqlite } from './support/sqlite'

// The row form against the real server and file: NULL apart from empty
// text, a field for each kind of column, dates written back in the form the
// column uses, and Enter to save; every value checked in the file itself.

const FIXTURE = `
  CREATE TABLE items(
    id INTEGER PRIMARY KEY,
    title TEXT NOT NULL,
    note TEXT,
    price REAL,
    qty INTEGER,
    made DATETIME,
    due DATE,
    stamp TIMESTAMP,
    status TEXT CHECK (status IN ('new', 'open', 'done')),
    active BOOLEAN
  );
  INSERT INTO items VALUES
    (1, 'Pen', 'blue ink', 673.1, 3, '2024-01-05 10:30:00', '2024-02-01', '2024-01-05T10:30', 'new', 1),
    (2, 'Cup', NULL, NULL, NULL, NULL, NULL, 1704450600, NULL, NULL),
    (3, 'Lamp', 'two' || char(10) || 'lines', 2.5, 1, '2023-12-31 23:59:59', '2023-12-31', '2023-12-31T08:00', 'open', 0);`

const DESKTOP_WIDE = { width: 1440, height: 900 }

const cases = [
  { label: 'desktop-en', locale: 'en-US', viewport: DESKTOP_WIDE, saveAsText: 'Save as text' },
  { label: 'phone-zh', locale: 'zh-CN', viewport: PHONE, saveAsText: '按文本保存' },
  { label: 'phone-en', locale: 'en-US', viewport: PHONE, saveAsText: 'Save as text' },
  { label: 'desktop-zh', locale: 'zh-CN', viewport: DESKTOP_WIDE, saveAsText: '按文本保存' },
] as const

let server: RunningServer
let browser: Browser | undefined
let files = 0

beforeAll(async () => {
  server = await startServer()
})

afterAll(async () => {
  await server?.stop()
})

afterEach(async () => {
  await browser?.close()
  browser = undefined
})

/** A fresh copy of the fixture, open on its table in the given language and width. */
async function start(setting: (typeof cases)[number]): Promise<{ page: Page; file: string }> {
  const name = `form-${setting.label}-${++files}.db`
  const file = join(server.userDir, name)
  sqlite(file, FIXTURE)
  browser = await launchBrowser({ viewport: setting.viewport })
  const { page } = browser
  await page.goto(server.baseUrl)
  await page.evaluate(
    ({ locale, phone }) => {
      localStorage.setItem('tessaly-locale', locale)
      if (phone) localStorage.setItem('sidebar-open', 'false')
    },
    { locale: setting.locale, phone: setting.viewport === PHONE },
  )
  await page.goto(`${server.baseUrl}/browser/items?db=${encodeURIComponent(name)}`)
  await page.locator(dn('data-table-body')).waitFor()
  await page.locator(dn('loading-overlay')).waitFor({ state: 'detached' })
  return { page, file }
}

const field = (page: Page, column: string) => page.locator(`${dn('edit-field')}[data-column="${column}"]`)
const toggle = (page: Page, name: string, column: string) => page.locator(`${dn(name)}[data-column="${column}"]`)
const pressed = (page: Page, name: string, column: string) => toggle(page, name, column).getAttribute('aria-pressed')
const tagOf = (page: Page, column: string) =>
  field(page, column).evaluate((e) => e.tagName + ':' + e.getAttribute('type'))

async function openEdit(page: Page, id: number): Promise<void> {
  await page
    .locator(dn('data-row'))
    .filter({ has: page.locator('td[data-column="id"]', { hasText: new RegExp(`^\\s*${id}\\s*$`) }) })
    .locator(dn('edit-row-btn'))
    .click()
  await page.locator(dn('edit-dialog')).waitFor()
}

async function save(page: Page): Promise<void> {
  await page.locator(dn('edit-dialog-save')).click()
  await page.locator(dn('edit-dialog')).waitFor({ state: 'detached' })
}

const stored = (file: string, sql: string) => sqlite(file, sql).trim()

describe.each(cases)('the row form ($label)', (setting) => {
  it('shows NULL apart from empty text and stores the one the user chose', async () => {
    const { page, file } = await start(setting)
    await openEdit(page, 2)
    expect(await field(page, 'note').inputValue()).toBe('')
    expect(await field(page, 'note').getAttribute('placeholder')).toBe('NULL')
    expect(await pressed(page, 'field-null', 'note')).toBe('true')
    // NOT NULL and key columns offer no NULL.
    expect(await toggle(page, 'field-null', 'title').count()).toBe(0)
    expect(await toggle(page, 'field-null', 'id').count()).toBe(0)
    await screenshot(page, `form-null-${setting.label}`)
    await page.locator(dn('edit-dialog-cancel')).click()

    await openEdit(page, 1)
    expect(await pressed(page, 'field-null', 'note')).toBe('false')
    // An emptied text: NULL where the column takes it, empty text where it does not; an emptied number: NULL.
    await field(page, 'note').fill('')
    expect(await pressed(page, 'field-null', 'note')).toBe('true')
    await toggle(page, 'field-null-note', 'note').waitFor()
    await field(page, 'title').fill('')
    await field(page, 'price').fill('')
    await save(page)
    expect(stored(file, 'SELECT quote(title), quote(note), quote(price) FROM items WHERE id = 1')).toBe("''|NULL|NULL")

    // Leaving NULL gives empty text; the toggle sets a number to NULL.
    await openEdit(page, 1)
    expect(await pressed(page, 'field-null', 'note')).toBe('true')
    await toggle(page, 'field-null', 'note').click()
    await toggle(page, 'field-empty-note', 'note').waitFor()
    await toggle(page, 'field-null', 'qty').click()
    expect(await field(page, 'qty').getAttribute('placeholder')).toBe('NULL')
    await save(page)
    expect(stored(file, 'SELECT quote(note), quote(qty) FROM items WHERE id = 1')).toBe("''|NULL")

    // An emptied text offers empty text in place of NULL.
    await openEdit(page, 3)
    await field(page, 'note').fill('')
    await toggle(page, 'field-empty', 'note').click()
    expect(await pressed(page, 'field-null', 'note')).toBe('false')
    await save(page)
    expect(stored(file, 'SELECT quote(note), typeof(note) FROM items WHERE id = 3')).toBe("''|text")
  })

  it('gives each column the field its type asks for and writes dates back in their own form', async () => {
    const { page, file } = await start(setting)
    await openEdit(page, 1)
    expect(await tagOf(page, 'title')).toBe('INPUT:text')
    expect(await field(page, 'price').inputValue()).toBe('673.1')
    expect(await field(page, 'price').getAttribute('inputmode')).toBe('decimal')
    expect(await tagOf(page, 'made')).toBe('INPUT:datetime-local')
    // The picker drops seconds that are zero from what it shows; they are written back.
    expect(await field(page, 'made').inputValue()).toBe('2024-01-05T10:30')
    expect(await tagOf(page, 'due')).toBe('INPUT:date')
    expect(await field(page, 'due').inputValue()).toBe('2024-02-01')
    expect(await field(page, 'stamp').inputValue()).toBe('2024-01-05T10:30')
    expect(await field(page, 'active').isChecked()).toBe(true)
    // The allowed values of the CHECK, once the server lists them with the column.
    const listed = (await tagOf(page, 'status')).startsWith('SELECT')
    if (listed) await field(page, 'status').selectOption('done')
    else await field(page, 'status').fill('done')

    await field(page, 'qty').fill('abc')
    await toggle(page, 'field-warning', 'qty').waitFor()
    await field(page, 'made').fill('2024-03-04T05:06')
    await field(page, 'stamp').fill('2024-03-04T07:08')
    await field(page, 'due').fill('2024-02-29')
    await screenshot(page, `form-kinds-${setting.label}`)
    // Text in a number column: the first Save asks, the second stores it.
    await page.locator(dn('edit-dialog-save')).click()
    await page.locator(dn('edit-text-warning')).waitFor()
    expect((await page.locator(dn('edit-dialog-save')).textContent())?.trim()).toBe(setting.saveAsText)
    expect(stored(file, 'SELECT qty FROM items WHERE id = 1')).toBe('3')
    await save(page)
    expect(stored(file, 'SELECT typeof(qty), qty, made, stamp, due, status FROM items WHERE id = 1')).toBe(
      'text|abc|2024-03-04 05:06:00|2024-03-04T07:08|2024-02-29|done',
    )

    // A unix time is no date a picker can show: a plain field. Enter in a one-line field saves.
    await openEdit(page, 2)
    expect(await tagOf(page, 'stamp')).toBe('INPUT:text')
    expect(await field(page, 'stamp').inputValue()).toBe('1704450600')
    await field(page, 'title').fill('Mug')
    await field(page, 'title').press('Enter')
    await page.locator(dn('edit-dialog')).waitFor({ state: 'detached' })
    expect(stored(file, 'SELECT title, typeof(stamp) FROM items WHERE id = 2')).toBe('Mug|integer')

    // Several lines: for a text that has them, or on request; there Enter breaks the line and Ctrl+Enter saves.
    await openEdit(page, 3)
    expect(await tagOf(page, 'note')).toBe('TEXTAREA:null')
    expect(await toggle(page, 'field-multiline', 'note').isDisabled()).toBe(true)
    await toggle(page, 'field-multiline', 'title').click()
    expect(await tagOf(page, 'title')).toBe('TEXTAREA:null')
    await field(page, 'title').press('End')
    await field(page, 'title').press('Enter')
    await page.keyboard.type('shade')
    await field(page, 'title').press('Control+Enter')
    await page.locator(dn('edit-dialog')).waitFor({ state: 'detached' })
    expect(stored(file, "SELECT title = 'Lamp' || char(10) || 'shade' FROM items WHERE id = 3")).toBe('1')
  })

  it('adds a row: untouched fields as before, new dates in the form of the column', async () => {
    const { page, file } = await start(setting)
    await page.locator(dn('add-row-btn')).click()
    await page.locator(dn('edit-dialog')).waitFor()
    expect(await pressed(page, 'field-null', 'made')).toBe('true')
    await field(page, 'title').fill('Book')
    await field(page, 'made').fill('2024-05-06T07:08')
    await field(page, 'stamp').fill('2024-05-06T09:10')
    await field(page, 'due').fill('2024-05-07')
    await field(page, 'title').press('Enter')
    await page.locator(dn('edit-dialog')).waitFor({ state: 'detached' })
    expect(
      stored(file, "SELECT quote(note), quote(price), made, stamp, due, active FROM items WHERE title = 'Book'"),
    ).toBe('NULL|NULL|2024-05-06 07:08:00|2024-05-06T09:10|2024-05-07|0')
  })
})

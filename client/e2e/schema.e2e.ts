import { join } from 'node:path'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { openDatabase } from './support/app'
import { type Browser, DESKTOP, dn, launchBrowser, PHONE, screenshot } from './support/browser'
import { type RunningServer, startServer } from './support/server'
import { sqlite } from './support/sqlite'

let server: RunningServer
let browser: Browser | undefined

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

type Page = Browser['page']

async function start(file: string, options: { phone: boolean; theme: 'light' | 'dark'; locale: 'en-US' | 'zh-CN' }) {
  sqlite(join(server.userDir, file), 'CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT);')
  browser = await launchBrowser({ viewport: options.phone ? PHONE : DESKTOP })
  const { page } = browser
  await page.goto(server.baseUrl)
  await page.evaluate(({ locale, theme, phone }) => {
    localStorage.setItem('tessaly-locale', locale)
    localStorage.setItem('tessaly-theme', theme)
    if (phone) localStorage.setItem('sidebar-open', 'false')
  }, options)
  await openDatabase(page, server.baseUrl, file)
  return page
}

/** Waits until the editor shows SQL containing `fragment`, then applies it. */
async function previewAndApply(page: Page, fragment: string, shot?: string): Promise<void> {
  const preview = page.locator(dn('schema-sql-preview'))
  await expect.poll(() => preview.textContent(), { timeout: 10_000 }).toContain(fragment)
  await expect.poll(() => page.locator(dn('schema-apply-btn')).isEnabled()).toBe(true)
  if (shot) await screenshot(page, shot)
  await page.locator(dn('schema-apply-btn')).click()
}

describe('schema editor', () => {
  it.each([
    { phone: false, theme: 'light' as const, locale: 'en-US' as const, name: 'desktop-light-en' },
    { phone: true, theme: 'dark' as const, locale: 'zh-CN' as const, name: 'phone-dark-zh' },
  ])('creates a table, adds a column and an index, drops the column with confirmation ($name)', async (v) => {
    const file = `schema-${v.name}.db`
    const path = join(server.userDir, file)
    const page = await start(file, v)

    // A new table with two columns, from the overview.
    await page.locator(dn('create-table-btn')).click()
    await page.locator(dn('schema-editor')).waitFor()
    await page.locator(dn('schema-table-name')).fill('notes')
    await page.locator(dn('schema-add-column-row-btn')).click()
    await page.locator(dn('column-name-input')).nth(1).fill('body')
    await page.locator(dn('column-type-input')).nth(1).fill('TEXT')
    await page.locator(dn('column-notnull-input')).nth(1).check()
    await page.locator(dn('column-default-input')).nth(1).fill("''")
    await previewAndApply(
      page,
      `CREATE TABLE "notes" ("id" INTEGER PRIMARY KEY, "body" TEXT NOT NULL DEFAULT '')`,
      `schema-create-${v.name}`,
    )
    await page.locator(dn('schema-editor')).waitFor({ state: 'detached' })
    await page.waitForURL((url) => url.pathname.endsWith('/notes'))
    expect(sqlite(path, "SELECT name, type FROM pragma_table_info('notes')").trim()).toBe('id|INTEGER\nbody|TEXT')
    sqlite(path, "INSERT INTO notes (body) VALUES ('one'), ('two');")

    // A column from the table screen's structure card.
    await page.locator(dn('structure-btn')).click()
    await page.locator(dn('add-column-btn')).click()
    await page.locator(dn('column-name-input')).fill('tag')
    await page.locator(dn('column-type-input')).fill('TEXT')
    await page.locator(dn('column-default-input')).fill("'misc'")
    await previewAndApply(page, `ALTER TABLE "notes" ADD COLUMN "tag" TEXT DEFAULT 'misc'`)
    await page.locator(dn('schema-editor')).waitFor({ state: 'detached' })
    await page.locator(`${dn('structure-column')}[data-column="tag"]`).waitFor()

    // A unique partial index on two columns.
    await page.locator(dn('create-index-btn')).click()
    await page.locator(dn('schema-index-name')).fill('notes_tag_body')
    await page.locator(`${dn('schema-index-column')}[data-column="tag"]`).check()
    await page.locator(`${dn('schema-index-column')}[data-column="body"]`).check()
    await page.locator(dn('schema-index-unique')).check()
    await page.locator(dn('schema-index-where')).fill("tag <> ''")
    await previewAndApply(
      page,
      `CREATE UNIQUE INDEX "notes_tag_body" ON "notes" ("tag", "body") WHERE (tag <> '')`,
      `schema-index-${v.name}`,
    )
    await page.locator(dn('schema-editor')).waitFor({ state: 'detached' })
    await page.locator(`${dn('structure-index')}[data-index="notes_tag_body"]`).waitFor()

    // Dropping the indexed column is a rebuild and asks first.
    await page.locator(`${dn('structure-column')}[data-column="tag"] ${dn('drop-column-btn')}`).click()
    await page.locator(dn('schema-rebuild-tag')).waitFor()
    await previewAndApply(page, 'ALTER TABLE "notes_rebuild" RENAME TO "notes"')
    await page.locator(dn('confirm-dialog')).waitFor()
    await screenshot(page, `schema-confirm-${v.name}`)
    expect(sqlite(path, "SELECT count(*) FROM pragma_table_info('notes') WHERE name = 'tag'").trim()).toBe('1')
    await page.locator(dn('dialog-confirm-btn')).click()
    await page.locator(dn('schema-editor')).waitFor({ state: 'detached' })
    await page.locator(`${dn('structure-column')}[data-column="tag"]`).waitFor({ state: 'detached' })
    expect(sqlite(path, 'SELECT id, body FROM notes ORDER BY id').trim()).toBe('1|one\n2|two')
    expect(sqlite(path, "SELECT name FROM sqlite_schema WHERE type = 'index' AND tbl_name = 'notes'").trim()).toBe('')
    await screenshot(page, `schema-structure-${v.name}`)
  })

  it('renames and drops a table from the overview, and the table list follows', async () => {
    const file = 'schema-overview.db'
    const page = await start(file, { phone: false, theme: 'light', locale: 'en-US' })
    await page.locator(`${dn('schema-row')}[data-table="people"] ${dn('schema-rename-btn')}`).click()
    await page.locator(dn('schema-new-name')).fill('persons')
    await previewAndApply(page, 'ALTER TABLE "people" RENAME TO "persons"')
    await page.locator(`${dn('schema-row')}[data-table="persons"]`).waitFor()
    await page.locator(dn('nav-table-persons')).waitFor()

    await page.locator(`${dn('schema-row')}[data-table="persons"] ${dn('schema-drop-btn')}`).click()
    await previewAndApply(page, 'DROP TABLE "persons"')
    // Nothing is dropped before the confirmation.
    await page.locator(dn('confirm-dialog')).waitFor()
    expect(sqlite(join(server.userDir, file), "SELECT name FROM sqlite_schema WHERE type = 'table'").trim()).toBe(
      'persons',
    )
    await page.locator(dn('dialog-confirm-btn')).click()
    await page.locator(`${dn('schema-row')}[data-table="persons"]`).waitFor({ state: 'detached' })
    await page.locator(dn('nav-table-persons')).waitFor({ state: 'detached' })
    expect(sqlite(join(server.userDir, file), "SELECT count(*) FROM sqlite_schema WHERE type = 'table'").trim()).toBe(
      '0',
    )
  })

  it('shows why a change cannot be made and keeps apply off', async () => {
    const page = await start('schema-refused.db', { phone: false, theme: 'light', locale: 'en-US' })
    await page.locator(dn('create-table-btn')).click()
    await page.locator(dn('schema-table-name')).fill('bad')
    await page.locator(dn('column-default-input')).fill('1); DROP TABLE people; --')
    await page.locator(dn('schema-error')).waitFor()
    expect(await page.locator(dn('schema-error')).textContent()).toContain('not a single expression')
    expect(await page.locator(dn('schema-apply-btn')).isDisabled()).toBe(true)
  })
})

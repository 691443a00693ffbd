import { join } from 'node:path'
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { columnTexts, openDatabase, openTable, recordRequests, searchParams, toastTexts } from './support/app'
import { type Browser, dn, launchBrowser } from './support/browser'
import { type RunningServer, startServer } from './support/server'
import { sqlite, sqliteJson } from './support/sqlite'

let server: RunningServer
let browser: Browser
let file: string

const BIG = '9007199254740993'

beforeAll(async () => {
  server = await startServer()
  file = join(server.userDir, 'shop.db')
  sqlite(
    file,
    `CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT NOT NULL, city TEXT, score REAL, active BOOLEAN DEFAULT 1);
     WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120)
       INSERT INTO people(id, name, city, score, active)
       SELECT i, printf('person%03d', i), CASE WHEN i % 3 = 0 THEN NULL ELSE 'city' || (i % 7) END, i * 1.5, i % 2 FROM n;
     CREATE TABLE nokey(a TEXT, b INTEGER);
     INSERT INTO nokey VALUES ('x', 1), ('y', 2);
     CREATE TABLE big(id INTEGER PRIMARY KEY, label TEXT);
     INSERT INTO big VALUES (${BIG}, 'target'), (9007199254740992, 'neighbour');
     CREATE TABLE empty(id INTEGER PRIMARY KEY, v TEXT);
     CREATE TABLE calc(id INTEGER PRIMARY KEY, price REAL, doubled REAL GENERATED ALWAYS AS (price * 2));
     INSERT INTO calc(id, price) VALUES (1, 10);`,
  )
})

afterAll(async () => {
  await server?.stop()
})

beforeEach(async () => {
  browser = await launchBrowser()
  await openDatabase(browser.page, server.baseUrl, 'shop.db')
})

afterEach(async () => {
  await browser?.close()
})

const idle = (page: Browser['page']) => page.locator(dn('loading-overlay')).waitFor({ state: 'detached' })

describe('browsing a table', () => {
  it('pages through 120 rows and changes the page size', async () => {
    const { page } = browser
    await openTable(page, 'people')
    expect(await page.locator(dn('table-name')).textContent()).toBe('people')
    expect((await page.locator(dn('row-count-badge')).textContent())?.trim()).toBe('120 rows')
    expect((await page.locator(dn('column-count')).textContent())?.trim()).toBe('5 columns')
    expect(await page.locator(dn('data-row')).count()).toBe(50)
    const info = page.locator(dn('page-info'))
    expect((await info.textContent())?.trim()).toBe('Page 1 of 3')
    expect(await page.locator(dn('prev-page-btn')).isDisabled()).toBe(true)

    await page.locator(dn('next-page-btn')).click()
    await expect.poll(() => info.textContent()).toContain('Page 2')
    await page.locator(dn('next-page-btn')).click()
    await expect.poll(() => info.textContent()).toContain('Page 3')
    await idle(page)
    expect(await page.locator(dn('data-row')).count()).toBe(20)
    expect(await page.locator(dn('next-page-btn')).isDisabled()).toBe(true)
    expect(await page.locator(dn('prev-page-btn')).isDisabled()).toBe(false)

    await page.locator(dn('page-size-select')).selectOption('20')
    await expect.poll(() => info.textContent()).toContain('Page 1 of 6')
    expect(await page.locator(dn('data-row')).count()).toBe(20)
    expect(await page.locator(dn('per-page-unit')).count()).toBe(0)
  })

  it('sorts by a header ascending, descending, then not at all', async () => {
    const { page } = browser
    await openTable(page, 'people')
    const rows = recordRequests(page, '/rows')
    const header = page.locator(`${dn('column-header-row')} th[data-column="name"]`)
    expect(await header.getAttribute('title')).toBe('Click to sort ascending')

    await header.click()
    await expect.poll(() => header.getAttribute('aria-sort')).toBe('ascending')
    await idle(page)
    expect((await columnTexts(page, 'name'))[0]).toBe('person001')
    expect(await header.getAttribute('title')).toBe('Click to sort descending')
    expect(await header.textContent()).toContain('▲')

    await header.press('Enter')
    await expect.poll(() => header.getAttribute('aria-sort')).toBe('descending')
    await idle(page)
    expect((await columnTexts(page, 'name'))[0]).toBe('person120')
    expect(await header.getAttribute('title')).toBe('Click to clear sort')

    await header.click()
    await expect.poll(() => header.getAttribute('aria-sort')).toBe('none')
    await idle(page)
    expect(rows.map(searchParams)).toEqual([
      { page: '1', pageSize: '50', sortBy: 'name', sortOrder: 'asc' },
      { page: '1', pageSize: '50', sortBy: 'name', sortOrder: 'desc' },
      { page: '1', pageSize: '50', sortOrder: 'asc' },
    ])
  })

  it('filters on Enter, clears one field with Escape, and offers to clear an empty result', async () => {
    const { page } = browser
    await openTable(page, 'people')
    const rows = recordRequests(page, '/rows')
    const name = page.locator(`${dn('column-filter-input')}[data-column="name"]`)
    const city = page.locator(`${dn('column-filter-input')}[data-column="city"]`)
    expect(await name.getAttribute('aria-label')).toBe('Filter name')

    await city.fill('  city1 ')
    await name.fill('person00')
    await name.press('Enter')
    await expect.poll(() => page.locator(dn('row-count-badge')).textContent()).toContain('2 rows')
    expect(await columnTexts(page, 'name')).toEqual(['person001', 'person008'])
    // The fields apply themselves as typing pauses: the last read holds both.
    expect(JSON.parse(searchParams(rows.at(-1)!).filters!)).toEqual([
      { column: 'city', operator: 'contains', value: 'city1' },
      { column: 'name', operator: 'contains', value: 'person00' },
    ])

    await city.press('Escape')
    await expect.poll(() => page.locator(dn('row-count-badge')).textContent()).toContain('9 rows')
    expect(await city.inputValue()).toBe('')

    await name.fill('nobody')
    await name.press('Enter')
    await page.locator(dn('clear-filter-btn')).waitFor()
    expect(await page.locator(dn('data-table-body')).textContent()).toContain('No results match the filter')
    expect(await page.locator(dn('pagination-bar')).count()).toBe(0)
    await page.locator(dn('clear-filter-btn')).click()
    await expect.poll(() => page.locator(dn('row-count-badge')).textContent()).toContain('120 rows')
    expect(await name.inputValue()).toBe('')
  })

  it('shows NULL, hides columns from the menu, and lists the schema in the sidebar', async () => {
    const { page } = browser
    await openTable(page, 'people')
    const city = await columnTexts(page, 'city')
    expect(city[2]).toBe('NULL')
    expect(
      await page
        .locator(`${dn('data-row')} td[data-column="city"] .null`)
        .first()
        .textContent(),
    ).toBe('NULL')

    const schema = page.locator(dn('sidebar-schema'))
    expect(await page.locator(dn('sidebar-current-table')).textContent()).toBe('people')
    const first = page.locator(dn('sidebar-column')).first()
    expect(await first.textContent()).toContain('id')
    expect(await first.locator(dn('type-badge')).textContent()).toContain('INT')
    expect(await first.locator(dn('type-badge')).getAttribute('data-tint')).toBe('blue')
    expect(await first.locator('svg').count()).toBe(1)
    expect(await schema.locator(dn('type-badge')).allTextContents()).toEqual(
      expect.arrayContaining([expect.stringContaining('BOOL')]),
    )

    await page.locator(dn('column-selector-toggle')).click()
    await page.locator(`${dn('column-menu-item')}[data-column="city"]`).click()
    expect(await page.locator(`${dn('column-header-row')} th[data-column="city"]`).count()).toBe(0)
    expect(await page.locator(`${dn('column-filter-input')}[data-column="city"]`).count()).toBe(0)
    expect(await page.locator(dn('column-menu-select-all')).getAttribute('aria-checked')).toBe('false')
    await page.locator(dn('column-menu-select-all')).click()
    expect(await page.locator(`${dn('column-header-row')} th[data-column="city"]`).count()).toBe(1)
    await page.locator(dn('table-name')).click()
    expect(await page.locator(dn('column-menu')).count()).toBe(0)
  })

  it('says so when a table has no rows', async () => {
    const { page } = browser
    await openTable(page, 'empty')
    expect(await page.locator(dn('data-table-body')).textContent()).toContain('This table has no data')
    expect(await page.locator(dn('pagination-bar')).count()).toBe(0)
    expect((await page.locator(dn('row-count-badge')).textContent())?.trim()).toBe('0 rows')
  })
})

describe('editing rows', () => {
  it('adds, edits and deletes a row, reloading the grid each time', async () => {
    const { page } = browser
    await openTable(page, 'people')

    await page.locator(dn('add-row-btn')).click()
    expect((await page.locator(dn('edit-dialog-title')).textContent())?.trim()).toBe('Add - people')
    const labels = await page.locator(dn('edit-field-label')).allTextContents()
    expect(labels[0]).toMatch(/id\s*\(Primary Key\)/)
    expect(labels[1]).toMatch(/name\s*\*/)
    const field = (column: string) => page.locator(`${dn('edit-field')}[data-column="${column}"]`)
    expect(await field('active').isChecked()).toBe(true)
    await field('id').fill('500')
    await field('name').fill('newcomer')
    await field('city').fill('Oslo')
    await field('score').fill('7.25')
    await page.locator(dn('edit-dialog-save')).click()
    await page.locator(dn('edit-dialog')).waitFor({ state: 'detached' })
    expect(await toastTexts(page)).toContain('Added successfully')
    await expect.poll(() => page.locator(dn('row-count-badge')).textContent()).toContain('121 rows')
    expect(sqliteJson(file, 'SELECT * FROM people WHERE id = 500')).toEqual([
      { id: 500, name: 'newcomer', city: 'Oslo', score: 7.25, active: 1 },
    ])

    await page.locator(dn('edit-row-btn')).first().click()
    expect((await page.locator(dn('edit-dialog-title')).textContent())?.trim()).toBe('Edit - people')
    expect(await field('name').inputValue()).toBe('person001')
    await field('name').fill('renamed')
    await field('score').fill('')
    await page.locator(dn('edit-dialog-save')).click()
    await page.locator(dn('edit-dialog')).waitFor({ state: 'detached' })
    expect(await toastTexts(page)).toContain('Update successful')
    await expect.poll(() => columnTexts(page, 'name').then((n) => n[0])).toBe('renamed')
    expect(sqliteJson(file, 'SELECT name, score FROM people WHERE id = 1')).toEqual([{ name: 'renamed', score: null }])

    await page.locator(dn('delete-row-btn')).first().click()
    const dialog = page.locator(dn('confirm-dialog'))
    expect(await dialog.locator(dn('dialog-title')).textContent()).toContain(
      'Are you sure you want to delete this row?',
    )
    expect(await dialog.locator(dn('dialog-cancel-btn')).textContent()).toContain('Cancel')
    await page.keyboard.press('Escape')
    expect(await dialog.count()).toBe(0)
    await page.locator(dn('delete-row-btn')).first().click()
    expect((await dialog.locator(dn('dialog-confirm-btn')).textContent())?.trim()).toBe('Confirm')
    await dialog.locator(dn('dialog-confirm-btn')).click()
    await dialog.waitFor({ state: 'detached' })
    expect(await toastTexts(page)).toContain('Deleted 1 row')
    await expect.poll(() => page.locator(dn('row-count-badge')).textContent()).toContain('120 rows')
    expect(sqliteJson(file, 'SELECT count(*) AS n FROM people WHERE id = 1')).toEqual([{ n: 0 }])
  })

  it('keeps the dialog and the input when the server refuses a save', async () => {
    const { page } = browser
    await openTable(page, 'people')
    await page.locator(dn('add-row-btn')).click()
    await page.locator(`${dn('edit-field')}[data-column="id"]`).fill('2')
    await page.locator(`${dn('edit-field')}[data-column="name"]`).fill('duplicate')
    await page.locator(dn('edit-dialog-save')).click()
    await expect
      .poll(() => page.locator(dn('edit-error')).textContent())
      .toBe('Failed to insert row: UNIQUE constraint failed: people.id')
    expect(await page.locator(`${dn('edit-field')}[data-column="name"]`).inputValue()).toBe('duplicate')
    await page.locator(dn('edit-dialog-cancel')).click()
    expect(await page.locator(dn('edit-dialog')).count()).toBe(0)
  })

  it('edits and deletes rows of a table without a primary key by their rowid, and says when one is gone', async () => {
    const { page } = browser
    await openTable(page, 'nokey')
    const row = (text: string) => page.locator(dn('data-row')).filter({ hasText: text })
    await row('y').locator(dn('edit-row-btn')).click()
    await page.locator(`${dn('edit-field')}[data-column="a"]`).fill('why')
    await page.locator(dn('edit-dialog-save')).click()
    await page.locator(dn('edit-dialog')).waitFor({ state: 'detached' })
    expect(sqlite(file, 'SELECT rowid, a, b FROM nokey ORDER BY rowid;').trim()).toBe('1|x|1\n2|why|2')

    // Deleted by another program while the form is open: nothing is written, and the form says why.
    await row('x').locator(dn('edit-row-btn')).click()
    sqlite(file, 'DELETE FROM nokey WHERE rowid = 1;')
    await page.locator(`${dn('edit-field')}[data-column="a"]`).fill('ex')
    await page.locator(dn('edit-dialog-save')).click()
    await expect.poll(async () => page.locator(dn('edit-error')).textContent()).toContain('no longer in the table')
    await page.keyboard.press('Escape')

    await row('why').locator(dn('delete-row-btn')).click()
    await page.locator(dn('dialog-confirm-btn')).click()
    await page.locator(dn('confirm-dialog')).waitFor({ state: 'detached' })
    expect(sqlite(file, 'SELECT count(*) FROM nokey;').trim()).toBe('0')
  })

  it('disables generated columns and refuses an edit that would change only them', async () => {
    const { page } = browser
    await openTable(page, 'calc')
    await page.locator(dn('edit-row-btn')).first().click()
    const doubled = page.locator(`${dn('edit-field')}[data-column="doubled"]`)
    expect(await doubled.isDisabled()).toBe(true)
    expect(await page.locator(dn('edit-form')).textContent()).toContain('(generated)')
    await page.locator(`${dn('edit-field')}[data-column="price"]`).fill('12')
    await page.locator(dn('edit-dialog-save')).click()
    await page.locator(dn('edit-dialog')).waitFor({ state: 'detached' })
    await expect.poll(() => columnTexts(page, 'doubled')).toEqual(['24'])
  })

  it('edits and deletes a row whose key is beyond 2^53 by its exact value', async () => {
    const { page } = browser
    await openTable(page, 'big')
    expect(await columnTexts(page, 'id')).toEqual(expect.arrayContaining([BIG, '9007199254740992']))
    const target = page.locator(dn('data-row')).filter({ hasText: 'target' })
    await target.locator(dn('edit-row-btn')).click()
    expect(await page.locator(`${dn('edit-field')}[data-column="id"]`).inputValue()).toBe(BIG)
    await page.locator(`${dn('edit-field')}[data-column="label"]`).fill('edited')
    await page.locator(dn('edit-dialog-save')).click()
    await page.locator(dn('edit-dialog')).waitFor({ state: 'detached' })
    expect(await toastTexts(page)).toContain('Update successful')
    expect(sqlite(file, 'SELECT id, label FROM big ORDER BY id;').trim().split('\n')).toEqual([
      '9007199254740992|neighbour',
      `${BIG}|edited`,
    ])

    await page.locator(dn('data-row')).filter({ hasText: 'edited' }).locator(dn('delete-row-btn')).click()
    await page.locator(dn('dialog-confirm-btn')).click()
    await page.locator(dn('confirm-dialog')).waitFor({ state: 'detached' })
    expect(await toastTexts(page)).toContain('Deleted 1 row')
    expect(sqlite(file, 'SELECT id, label FROM big ORDER BY id;').trim()).toBe('9007199254740992|neighbour')
  })
})

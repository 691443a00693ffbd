import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { columnTexts, openDatabase, recordRequests, searchParams, startApp } from './support/app'
import { type Browser, dn, screenshot } from './support/browser'
import { gridRows, setEditor } from './support/editor'
import { type RunningServer, startServer } from './support/server'
import { sqlite } from './support/sqlite'

// Finding one's way: a first screen that offers to open a file at every
// width, tables listed by name and found by typing, filters that apply as
// the user types, and a query result sorted and sized in the browser.

let server: RunningServer
let browser: Browser | undefined

beforeAll(async () => {
  server = await startServer()
  sqlite(
    join(server.userDir, 'names.db'),
    `CREATE TABLE t10(id INTEGER PRIMARY KEY);
     CREATE TABLE b(id INTEGER PRIMARY KEY);
     CREATE TABLE t2(id INTEGER PRIMARY KEY);
     CREATE TABLE "A"(id INTEGER PRIMARY KEY);
     CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT, city TEXT);
     WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60)
       INSERT INTO people SELECT i, printf('person%02d', i), 'city' || (i % 4) FROM n;`,
  )
})

afterAll(async () => {
  await server?.stop()
})

afterEach(async () => {
  await browser?.close()
  browser = undefined
})

async function start(phone = false): Promise<Page> {
  browser = await startApp(server.baseUrl, { phone })
  return browser.page
}

const sidebarTables = (page: Page) =>
  page
    .locator(`${dn('sidebar')} [data-name^="nav-table-"]`)
    .evaluateAll((links) => links.map((l) => l.getAttribute('data-name')!.slice('nav-table-'.length)))

describe('a first run', () => {
  it.each([{ phone: false }, { phone: true }])(
    'offers to open a file in the content itself (phone: $phone)',
    async ({ phone }) => {
      const page = await start(phone)
      await page.reload()
      const open = page.locator(`${dn('home-no-database')} ${dn('home-open-btn')}`)
      await open.waitFor()
      const box = (await open.boundingBox())!
      expect(box.x).toBeGreaterThanOrEqual(0)
      expect(box.x + box.width).toBeLessThanOrEqual(page.viewportSize()!.width)
      expect(box.y + box.height).toBeLessThanOrEqual(page.viewportSize()!.height)
      expect((await open.textContent())?.trim()).toBe('Open a file')
      await screenshot(page, `first-run-${phone ? 'phone' : 'desktop'}`)
      await open.click()
      await page.locator(dn('file-entries')).waitFor()
      await page.locator(`${dn('file-entry')}[data-entry="names.db"]`).click()
      await page.waitForURL((url) => url.pathname === '/browser')
    },
  )
})

describe('the table list', () => {
  it('lists tables by name as a reader orders them and finds them as the user types', async () => {
    const page = await start()
    await openDatabase(page, server.baseUrl, 'names.db')
    expect(await sidebarTables(page)).toEqual(['A', 'b', 'people', 't2', 't10'])
    const search = page.locator(dn('sidebar-search'))
    await search.pressSequentially('T')
    expect(await sidebarTables(page)).toEqual(['t2', 't10'])
    await search.pressSequentially('x')
    expect(await sidebarTables(page)).toEqual([])
    await page.locator(dn('sidebar-search-empty')).waitFor()
    await search.press('Escape')
    expect(await sidebarTables(page)).toHaveLength(5)

    // The overview ends with its content: the placeholder lines are gone.
    await page.locator(dn('schema-overview')).waitFor()
    expect(await page.locator(`${dn('browser-hints')} li`).allTextContents()).toEqual([
      'Click "Tessaly" at the top-left to go home',
      'If you click that thing in the top-right corner five times…',
      'Hope you enjoy this tool',
    ])
  })
})

describe('filter fields', () => {
  it('apply as the user types, once typing pauses, and Enter at once', async () => {
    const page = await start()
    await openDatabase(page, server.baseUrl, 'names.db')
    await page.goto(`${server.baseUrl}/browser/people?db=names.db`)
    await page.locator(dn('loading-overlay')).waitFor({ state: 'detached' })
    const sent = recordRequests(page, '/rows')
    const name = page.locator(`${dn('column-filter-input')}[data-column="name"]`)
    expect(await name.getAttribute('title')).not.toContain('Enter')

    // Keys closer together than the pause: one read, of the whole text.
    await name.pressSequentially('person1', { delay: 40 })
    await expect
      .poll(() => columnTexts(page, 'id'))
      .toEqual(['10', '11', '12', '13', '14', '15', '16', '17', '18', '19'])
    expect(sent.map((r) => JSON.parse(searchParams(r).filters ?? '[]')[0]?.value)).toEqual(['person1'])

    // Enter applies at once, with no read left to follow it.
    await name.fill('person2')
    await name.press('Enter')
    await expect.poll(() => columnTexts(page, 'id').then((ids) => ids[0])).toBe('20')
    await new Promise((r) => setTimeout(r, 600))
    expect(sent).toHaveLength(2)

    const search = page.locator(dn('search-all-input'))
    await search.pressSequentially('city3 ', { delay: 40 })
    await expect.poll(() => sent.length).toBe(3)
    expect(searchParams(sent.at(-1)!).q).toBe('city3')
    await expect.poll(() => columnTexts(page, 'id')).toEqual(['23', '27'])
    // The blank typed last stays in the field.
    expect(await search.inputValue()).toBe('city3 ')
  })
})

describe('a query result', () => {
  it('sorts by a click on a column name without running again, numbers right-aligned, widths set by keyboard', async () => {
    const page = await start()
    await openDatabase(page, server.baseUrl, 'names.db')
    await page.locator(dn('nav-query')).click()
    await page.locator(dn('query-page')).waitFor()
    const runs = recordRequests(page, '/query')
    await setEditor(
      page,
      "SELECT column1 AS n, column2 AS word FROM (VALUES (10, 'b'), (NULL, 'a'), (9, 'B'), (673.1, 'c'), (9, 'a'))",
    )
    await page.locator(dn('execute-sql-btn')).click()
    await page.locator(dn('query-result')).waitFor()
    const column = async (c: number) => (await gridRows(page)).map((row) => row[c])
    expect(await column(0)).toEqual(['10', 'NULL', '9', '673.1', '9'])

    const header = page.locator(`${dn('result-header')}[data-column="0"]`)
    const sort = header.locator(dn('result-sort'))
    await sort.click()
    expect(await header.getAttribute('aria-sort')).toBe('ascending')
    expect(await gridRows(page)).toEqual([
      ['NULL', 'a'],
      ['9', 'B'],
      ['9', 'a'],
      ['10', 'b'],
      ['673.1', 'c'],
    ])
    await sort.click()
    expect(await column(0)).toEqual(['673.1', '10', '9', '9', 'NULL'])
    await sort.click()
    expect(await header.getAttribute('aria-sort')).toBe('none')
    expect(await column(0)).toEqual(['10', 'NULL', '9', '673.1', '9'])
    expect(runs).toHaveLength(1)
    // The header still reads as the column's name alone.
    expect(await page.locator(dn('result-header')).allTextContents()).toEqual(['n', 'word'])

    const align = (c: number) =>
      page
        .locator(`${dn('result-cell')}[data-column="${c}"]`)
        .first()
        .evaluate((e) => getComputedStyle(e).textAlign)
    expect([await align(0), await align(1)]).toEqual(['right', 'start'])

    const width = async () => (await header.boundingBox())!.width
    const before = await width()
    await sort.focus()
    await page.keyboard.press('Alt+ArrowRight')
    await page.keyboard.press('Alt+ArrowRight')
    expect(await width()).toBeCloseTo(before + 32, 0)
    await page.keyboard.press('Tab')
    expect(await page.evaluate(() => document.activeElement?.getAttribute('data-name'))).toBe('column-resize')
    await page.keyboard.press('ArrowLeft')
    expect(await width()).toBeCloseTo(before + 16, 0)
    await screenshot(page, 'query-result-sorted')
  })
})

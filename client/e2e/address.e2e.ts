import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { columnTexts, openDatabase, openTable, startApp, toastTexts } from './support/app'
import { type Browser, dn } from './support/browser'
import { type RunningServer, startServer } from './support/server'
import { sqlite } from './support/sqlite'

let server: RunningServer
let browser: Browser | undefined

beforeAll(async () => {
  server = await startServer()
  mkdirSync(join(server.userDir, 'shop'))
  sqlite(
    join(server.userDir, 'shop', 'sales.db'),
    `CREATE TABLE books(id INTEGER PRIMARY KEY, name TEXT, price REAL);
     WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 130)
       INSERT INTO books SELECT i, printf('book%03d', i), i % 17 FROM n;`,
  )
  sqlite(
    join(server.userDir, 'other.db'),
    "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes VALUES (1, 'hi');",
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

/** What the table screen shows: filter texts, sort marks, search, page line, page size and first id. */
async function shown(page: Page) {
  await page.locator(dn('loading-overlay')).waitFor({ state: 'detached' })
  const filters = await page
    .locator(dn('column-filter-input'))
    .evaluateAll((inputs) =>
      Object.fromEntries(
        (inputs as HTMLInputElement[]).filter((i) => i.value).map((i) => [i.dataset.column ?? '', i.value]),
      ),
    )
  const sorted = await page
    .locator(`${dn('column-header-row')} th[aria-sort]:not([aria-sort="none"])`)
    .evaluateAll((cells) =>
      cells.map(
        (c) =>
          `${c.getAttribute('data-column')}:${c.getAttribute('aria-sort')}${c.querySelector('[data-name="sort-rank"]')?.textContent ?? ''}`,
      ),
    )
  return {
    filters,
    sorted,
    search: await page.locator(dn('search-all-input')).inputValue(),
    pages: (await page.locator(dn('page-info')).count()) ? await page.locator(dn('page-info')).textContent() : null,
    size: await page.locator(dn('page-size-select')).inputValue(),
    first: (await columnTexts(page, 'id'))[0],
  }
}

const filterIn = (page: Page, column: string) => page.locator(`${dn('column-filter-input')}[data-column="${column}"]`)

describe('addresses', () => {
  it.each<[string, (page: Page) => Promise<void>, RegExp]>([
    [
      'a filter',
      async (page) => {
        await filterIn(page, 'name').fill('book1')
        await filterIn(page, 'name').press('Enter')
      },
      /f\.name=book1/,
    ],
    [
      'a typed filter and a descending sort',
      async (page) => {
        await filterIn(page, 'price').fill('>=10')
        await filterIn(page, 'price').press('Enter')
        await page.locator(dn('loading-overlay')).waitFor({ state: 'detached' })
        await page.locator(`${dn('column-header-row')} th[data-column="price"]`).click()
        await page.locator(dn('loading-overlay')).waitFor({ state: 'detached' })
        await page.locator(`${dn('column-header-row')} th[data-column="price"]`).click()
      },
      /sort=-price/,
    ],
    [
      'two sort keys, the second added by Shift+click',
      async (page) => {
        const header = (column: string) => page.locator(`${dn('column-header-row')} th[data-column="${column}"]`)
        await header('price').click()
        await page.locator(dn('loading-overlay')).waitFor({ state: 'detached' })
        await header('id').click({ modifiers: ['Shift'] })
        await page.locator(dn('loading-overlay')).waitFor({ state: 'detached' })
        await header('id').click({ modifiers: ['Shift'] })
        await expect.poll(() => columnTexts(page, 'id').then((ids) => ids.slice(0, 3))).toEqual(['119', '102', '85'])
        expect((await shown(page)).sorted).toEqual(['id:descending2', 'price:ascending1'])
      },
      /sort=price&sort=-id/,
    ],
    [
      'a page and a page size',
      async (page) => {
        await page.locator(dn('page-size-select')).selectOption('20')
        await page.locator(dn('loading-overlay')).waitFor({ state: 'detached' })
        await page.locator(dn('next-page-btn')).click()
        await page.locator(dn('loading-overlay')).waitFor({ state: 'detached' })
        await page.locator(dn('next-page-btn')).click()
      },
      /page=3&size=20|size=20&page=3/,
    ],
    [
      'the search',
      async (page) => {
        await page.locator(dn('search-all-input')).fill('book12')
        await page.locator(dn('search-all-input')).press('Enter')
      },
      /q=book12/,
    ],
  ])('keep %s through a reload', async (_, act, inAddress) => {
    const page = await start()
    await openDatabase(page, server.baseUrl, 'shop/sales.db')
    await openTable(page, 'books')
    await act(page)
    await expect.poll(() => page.url()).toMatch(inAddress)
    expect(page.url()).toContain('db=shop/sales.db')
    const before = await shown(page)
    await page.reload()
    await page.locator(dn('data-table-body')).waitFor()
    await expect.poll(() => shown(page)).toEqual(before)
    expect(await page.locator(dn('breadcrumb-db')).textContent()).toBe('sales.db')
  })

  it('opens the database an address names, in a new browser, on a phone too', async () => {
    for (const phone of [false, true]) {
      const page = await start(phone)
      await page.goto(
        `${server.baseUrl}/browser/books?db=shop%2Fsales.db&f.name=book&f.price=%3E5&sort=-price&page=2&size=20`,
      )
      await page.locator(dn('data-table-body')).waitFor()
      await expect
        .poll(() => shown(page))
        .toMatchObject({
          filters: { name: 'book', price: '>5' },
          sorted: ['price:descending'],
          pages: 'Page 2 of 5',
          size: '20',
        })
      await page.goto(`${server.baseUrl}/browser/books?db=shop%2Fsales.db&f.price=%3D16&sort=id`)
      await expect.poll(() => columnTexts(page, 'id')).toEqual(['16', '33', '50', '67', '84', '101', '118'])
      await browser!.close()
      browser = undefined
    }
  })

  it('adds a sort key with a long press on a touch screen', async () => {
    const page = await start(true)
    await page.goto(`${server.baseUrl}/browser/books?db=shop%2Fsales.db&sort=price`)
    await page.locator(dn('data-table-body')).waitFor()
    const header = page.locator(`${dn('column-header-row')} th[data-column="id"]`)
    await header.dispatchEvent('pointerdown', { pointerType: 'touch', isPrimary: true })
    await page.waitForTimeout(700)
    await header.dispatchEvent('pointerup', { pointerType: 'touch', isPrimary: true })
    await header.dispatchEvent('click')
    await expect.poll(() => page.url()).toMatch(/sort=price&sort=id/)
    await expect.poll(() => columnTexts(page, 'id').then((ids) => ids.slice(0, 3))).toEqual(['17', '34', '51'])
    expect((await shown(page)).sorted).toEqual(['id:ascending2', 'price:ascending1'])
  })

  it('walks back and forward through the views, and offers another database', async () => {
    const page = await start()
    await openDatabase(page, server.baseUrl, 'shop/sales.db')
    await openTable(page, 'books')
    await filterIn(page, 'price').fill('=3')
    await filterIn(page, 'price').press('Enter')
    await expect.poll(() => columnTexts(page, 'id')).toEqual(['3', '20', '37', '54', '71', '88', '105', '122'])
    await page.locator(`${dn('column-header-row')} th[data-column="id"]`).click()
    await page.locator(`${dn('column-header-row')} th[data-column="id"]`).click()
    await expect.poll(() => columnTexts(page, 'id')).toEqual(['122', '105', '88', '71', '54', '37', '20', '3'])
    await page.goBack()
    await expect.poll(() => columnTexts(page, 'id')).toEqual(['3', '20', '37', '54', '71', '88', '105', '122'])
    await page.goBack()
    await page.goBack()
    await expect.poll(() => columnTexts(page, 'id').then((ids) => ids.length)).toBe(50)
    expect(await filterIn(page, 'price').inputValue()).toBe('')
    await page.goForward()
    await expect.poll(() => columnTexts(page, 'id').then((ids) => ids.length)).toBe(8)
    expect(await filterIn(page, 'price').inputValue()).toBe('=3')

    await page.locator(dn('switch-database-btn')).click()
    await page.locator(dn('file-entries')).waitFor()
    await page.locator(`${dn('file-entries')} [data-entry="other.db"]`).click()
    await page.waitForURL((url) => url.pathname === '/browser' && url.search === '?db=other.db')
    await expect.poll(() => page.locator(dn('db-name')).textContent()).toBe('other.db')
    await page.goBack()
    await expect.poll(() => columnTexts(page, 'id').then((ids) => ids.length)).toBe(8)
    expect(await page.locator(dn('breadcrumb-db')).textContent()).toBe('sales.db')
    await page.locator(dn('sidebar-back-btn')).click()
    await page.locator(dn('db-overview')).waitFor()
    // One way to another database: the sidebar's (the overview has its own on a phone only).
    expect(await page.locator(dn('switch-database-btn')).count()).toBe(1)
    await page.locator(dn('switch-database-btn')).click()
    await page.locator(dn('file-entries')).waitFor()
  })

  it('goes home and says why when the named database cannot be opened', async () => {
    const page = await start()
    await page.goto(`${server.baseUrl}/browser/books?db=missing%2Fnone.db`)
    await page.waitForURL((url) => url.pathname === '/')
    await expect.poll(() => toastTexts(page)).toEqual([expect.stringContaining('Could not open missing/none.db')])
  })
})

import { join } from 'node:path'
import type { Locator, Page } from 'playwright-core'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { columnTexts, openDatabase, openTable, startApp } from './support/app'
import { type Browser, dn, screenshot } from './support/browser'
import { type RunningServer, startServer } from './support/server'
import { sqlite } from './support/sqlite'

let server: RunningServer
let browser: Browser | undefined

beforeAll(async () => {
  server = await startServer()
  sqlite(
    join(server.userDir, 'library.db'),
    `CREATE TABLE author(first TEXT, last TEXT, born TEXT, bio TEXT, PRIMARY KEY(first, last));
     CREATE TABLE book(id INTEGER PRIMARY KEY, title TEXT, af TEXT, al TEXT, FOREIGN KEY(af, al) REFERENCES author);
     INSERT INTO author VALUES ('Ada', 'Lovelace', '1815-12-10', '{"notes":["engine","poetry"]}'),
       ('Alan', 'Turing', '1912-06-23 10:00:00', NULL);
     INSERT INTO book VALUES (1, 'Notes', 'Ada', 'Lovelace'), (2, 'Sketch', 'Ada', 'Lovelace'),
       (3, 'Computing Machinery', 'Alan', 'Turing'), (4, 'Anonymous', NULL, NULL);`,
  )
})

afterAll(async () => {
  await server?.stop()
})

afterEach(async () => {
  await browser?.close()
  browser = undefined
})

async function start(phone: boolean): Promise<Page> {
  browser = await startApp(server.baseUrl, { phone })
  const { page } = browser
  await openDatabase(page, server.baseUrl, 'library.db')
  if (phone) await page.locator(dn('sidebar-toggle')).click()
  return page
}

/** Opens a row's detail: its open button on a desktop, a tap on the row on a phone. */
async function openDetail(page: Page, row: Locator, column: string): Promise<void> {
  const phone = (page.viewportSize()?.width ?? 0) <= 640
  if (phone) await row.locator(`td[data-column="${column}"]`).click()
  else await row.locator(dn('open-row-btn')).click()
}

const field = (page: Page, column: string) => page.locator(`${dn('row-detail-field')}[data-column="${column}"]`)

describe('row detail', () => {
  it.each([{ phone: false }, { phone: true }])(
    'follows a composite foreign key both ways (phone: $phone)',
    async ({ phone }) => {
      const page = await start(phone)
      await openTable(page, 'author')
      await openDetail(page, page.locator(dn('data-row')).first(), 'last')
      await page.locator(dn('row-detail')).waitFor()
      expect(await field(page, 'bio').locator('pre').textContent()).toBe(
        '{\n  "notes": [\n    "engine",\n    "poetry"\n  ]\n}',
      )
      expect(await field(page, 'born').locator(dn('row-detail-local-time')).count()).toBe(1)
      await expect.poll(() => page.locator(dn('row-detail-referenced-count')).textContent()).toContain('2 rows')
      await screenshot(page, `row-detail-${phone ? 'phone' : 'desktop'}`)

      await page.locator(dn('row-detail-referenced-link')).click()
      await page.locator(dn('row-detail')).waitFor({ state: 'detached' })
      await expect.poll(() => columnTexts(page, 'id')).toEqual(['1', '2'])
      expect(new URL(page.url()).searchParams.get('f.af')).toBe('=Ada')
      expect(new URL(page.url()).searchParams.get('f.al')).toBe('=Lovelace')

      await openDetail(page, page.locator(dn('data-row')).nth(1), 'title')
      const reference = field(page, 'af').locator(dn('row-detail-reference'))
      expect(await reference.textContent()).toContain('author (first = Ada, last = Lovelace)')
      await reference.click()
      await expect.poll(() => columnTexts(page, 'first')).toEqual(['Ada'])
      expect(page.url()).toContain('/browser/author')
    },
  )

  it('offers no link for a key that is NULL, and opens nothing when a button is clicked', async () => {
    const page = await start(false)
    await openTable(page, 'book')
    await openDetail(page, page.locator(dn('data-row')).nth(3), 'title')
    await page.locator(dn('row-detail')).waitFor()
    expect(await page.locator(dn('row-detail-reference')).count()).toBe(0)
    await page.locator(dn('row-detail-close')).click()
    await page.locator(dn('edit-row-btn')).first().click()
    await page.locator(dn('edit-dialog')).waitFor()
    expect(await page.locator(dn('row-detail')).count()).toBe(0)
  })
})

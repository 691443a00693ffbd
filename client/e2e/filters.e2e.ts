import { join } from 'node:path'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { columnTexts, openDatabase, openTable, recordRequests, searchParams, startApp } from './support/app'
import { type Browser, dn, screenshot } from './support/browser'
import { type RunningServer, startServer } from './support/server'
import { sqlite } from './support/sqlite'

let server: RunningServer
let browser: Browser | undefined

beforeAll(async () => {
  server = await startServer()
  sqlite(
    join(server.userDir, 'shop.db'),
    `CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, price REAL, tag TEXT);
     INSERT INTO items VALUES (1, 'apple', 2.5, 'fruit'), (2, 'Banana', 10, NULL), (3, '=5', NULL, 'odd'),
       (4, 'melon', 100, 'fruit'), (5, 'a~z', 0.5, 'x');`,
  )
})

afterAll(async () => {
  await server?.stop()
})

afterEach(async () => {
  await browser?.close()
  browser = undefined
})

async function start(phone: boolean) {
  browser = await startApp(server.baseUrl, { phone })
  const { page } = browser
  await openDatabase(page, server.baseUrl, 'shop.db')
  if (phone) await page.locator(dn('sidebar-toggle')).click()
  await openTable(page, 'items')
  return page
}

describe('filter fields', () => {
  it.each([{ phone: false }, { phone: true }])(
    'send typed texts as field filters (phone: $phone)',
    async ({ phone }) => {
      const page = await start(phone)
      const sent = recordRequests(page, '/rows')
      const filterIn = (column: string) => page.locator(`${dn('column-filter-input')}[data-column="${column}"]`)
      const ids = () => columnTexts(page, 'id')
      expect(await filterIn('price').getAttribute('title')).toContain('a~b between')

      const cases: [string, string, string[]][] = [
        ['price', '>=10', ['2', '4']],
        ['price', '1~50', ['1', '2']],
        ['price', 'IS NULL', ['3']],
        ['name', '/^[ab]/i', ['1', '2', '5']],
        ['name', '\\=5', ['3']],
        ['name', 'a~m', ['1', '5']], // text bounds: 'melon' lies after 'm'
      ]
      for (const [column, text, want] of cases) {
        await filterIn(column).fill(text)
        await filterIn(column).press('Enter')
        await expect.poll(ids).toEqual(want)
        expect(searchParams(sent.at(-1)!)[`f.${column}`]).toBe(text)
        expect(searchParams(sent.at(-1)!).filters).toBeUndefined()
        await filterIn(column).press('Escape')
        await expect.poll(ids).toEqual(['1', '2', '3', '4', '5'])
      }

      // A plain text keeps going as a "contains" condition.
      await filterIn('name').fill('an')
      await filterIn('name').press('Enter')
      await expect.poll(ids).toEqual(['2'])
      expect(JSON.parse(searchParams(sent.at(-1)!).filters)).toEqual([
        { column: 'name', operator: 'contains', value: 'an' },
      ])

      await filterIn('name').fill('/a(/')
      await filterIn('name').press('Enter')
      await expect.poll(() => page.locator(dn('table-error')).textContent()).toContain('invalid regular expression')
      // The error alone: no row count, no "no results", and its own way back, on screen.
      for (const name of ['row-count-badge', 'filter-no-results', 'data-row']) {
        expect(await page.locator(dn(name)).count()).toBe(0)
      }
      const clear = page.locator(dn('error-clear-filter-btn'))
      const box = (await clear.boundingBox())!
      expect(box.x + box.width).toBeLessThanOrEqual(page.viewportSize()!.width)
      await clear.click()
      await expect.poll(ids).toEqual(['1', '2', '3', '4', '5'])
      expect(await page.locator(dn('table-error')).count()).toBe(0)
      expect(await filterIn('name').inputValue()).toBe('')
    },
  )

  it('searches every text column from the field above the grid', async () => {
    const page = await start(false)
    const sent = recordRequests(page, '/rows')
    const search = page.locator(dn('search-all-input'))
    await search.fill('fruit')
    await search.press('Enter')
    await expect.poll(() => columnTexts(page, 'id')).toEqual(['1', '4'])
    expect(searchParams(sent.at(-1)!).q).toBe('fruit')
    await search.fill('nothing like it')
    await search.press('Enter')
    await page.locator(dn('filter-no-results')).waitFor()
    await page.locator(dn('clear-filter-btn')).click()
    await expect.poll(() => columnTexts(page, 'id')).toEqual(['1', '2', '3', '4', '5'])
    expect(await search.inputValue()).toBe('')
    expect(searchParams(sent.at(-1)!).q).toBeUndefined()
  })

  it.each([{ phone: false }, { phone: true }])(
    'counts facets under the filter and filters by a value (phone: $phone)',
    async ({ phone }) => {
      const page = await start(phone)
      const facets = recordRequests(page, '/facets')
      await page.locator(dn('facet-btn')).click()
      await page.locator(`${dn('facet-column')}[data-column="tag"]`).click()
      await page.locator(`${dn('facet-column')}[data-column="price"]`).click()
      await page.locator(dn('facet-btn')).click()
      const panel = (column: string) => page.locator(`${dn('facet-panel')}[data-column="${column}"]`)
      const values = (column: string) =>
        panel(column)
          .locator(dn('facet-value'))
          .evaluateAll((buttons) =>
            buttons.map((b) =>
              [...b.querySelectorAll('span')]
                .map((s) => s.textContent?.trim())
                .filter(Boolean)
                .join(' '),
            ),
          )
      await expect.poll(() => values('tag')).toEqual(['fruit 2', 'NULL 1', 'odd 1', 'x 1'])
      await screenshot(page, `facets-${phone ? 'phone' : 'desktop'}`)

      await panel('tag').locator(dn('facet-value')).first().click()
      await expect.poll(() => columnTexts(page, 'id')).toEqual(['1', '4'])
      expect(await page.locator(`${dn('column-filter-input')}[data-column="tag"]`).inputValue()).toBe('=fruit')
      await expect.poll(() => values('price')).toEqual(['2.5 1', '100 1'])
      await panel('price').locator('button[aria-label]').click()
      await expect.poll(() => page.locator(dn('facet-panel')).count()).toBe(1)
      // Turning pages does not count again; a new filter does.
      const counted = facets.length
      await page.locator(`${dn('column-header-row')} th[data-column="id"]`).click()
      await expect.poll(() => columnTexts(page, 'id')).toEqual(['1', '4'])
      expect(facets.length).toBe(counted)
    },
  )
})

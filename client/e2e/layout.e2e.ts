import { writeFileSync } from 'node:fs'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { openDatabase, openTable, startApp, toastTexts } from './support/app'
import { type Browser, dn, PHONE, screenshot } from './support/browser'
import { type RunningServer, startServer } from './support/server'
import { sqlite } from './support/sqlite'

let server: RunningServer
let browser: Browser | undefined

beforeAll(async () => {
  server = await startServer()
  sqlite(
    join(server.userDir, 'shop.db'),
    `CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT NOT NULL, city TEXT, score REAL, joined TEXT, note TEXT);
     WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120)
       INSERT INTO people SELECT i, printf('person%03d', i), CASE WHEN i % 3 = 0 THEN NULL ELSE 'city' || (i % 7) END,
         i * 1.5, '2024-01-02 03:04:05', NULL FROM n;`,
  )
  sqlite(join(server.userDir, 'gone.db'), 'CREATE TABLE t(x)')
  sqlite(join(server.userDir, 'notes.txt'), 'CREATE TABLE t(x)')
})

afterAll(async () => {
  await server?.stop()
})

afterEach(async () => {
  await browser?.close()
  browser = undefined
})

async function start(options: { phone?: boolean; theme?: 'light' | 'dark' } = {}): Promise<Page> {
  browser = await startApp(server.baseUrl, { phone: options.phone, theme: options.theme ?? 'light' })
  const { page } = browser
  await openDatabase(page, server.baseUrl, 'shop.db')
  return page
}

async function openPeople(page: Page, phone: boolean): Promise<void> {
  if (phone) await page.locator(dn('sidebar-toggle')).click()
  await openTable(page, 'people')
}

type Box = { x: number; y: number; width: number; height: number }
const overlaps = (a: Box, b: Box) =>
  a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height

/** WCAG contrast of an element's text against the first opaque background behind it. */
function contrastOf(page: Page, selector: string): Promise<number> {
  return page
    .locator(selector)
    .first()
    .evaluate((element) => {
      const rgb = (text: string) => (text.match(/[\d.]+/g) ?? []).map(Number)
      const luminance = ([r, g, b]: number[]) => {
        const f = (c: number) => (c / 255 <= 0.03928 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4)
        return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b)
      }
      let back: number[] = [255, 255, 255]
      for (let node: Element | null = element; node; node = node.parentElement) {
        const colour = rgb(getComputedStyle(node).backgroundColor)
        if (colour.length === 3 || (colour.length === 4 && colour[3] === 1)) {
          back = colour.slice(0, 3)
          break
        }
      }
      const style = getComputedStyle(element)
      if (Number(style.opacity) < 1) return 0
      const [a, b] = [luminance(rgb(style.color)), luminance(back)]
      return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05)
    })
}

describe('screen layout', () => {
  it.each([{ phone: false }, { phone: true }])(
    'puts the toast after a save over no control (phone: $phone)',
    async ({ phone }) => {
      const page = await start({ phone })
      await openPeople(page, phone)
      await page.locator(dn('edit-row-btn')).first().click()
      // A save that changes nothing sends nothing: change a field.
      await page
        .locator(`${dn('edit-field')}[data-column="name"]`)
        .fill(`renamed on the ${phone ? 'phone' : 'desktop'}`)
      await page.locator(dn('edit-dialog-save')).click()
      await expect.poll(() => toastTexts(page)).toContain('Update successful')
      await page.locator(dn('edit-dialog')).waitFor({ state: 'detached' })
      const toast = (await page.locator('.toast').first().boundingBox())!
      await screenshot(page, `toast-after-save-${phone ? 'phone' : 'desktop'}`)
      const controls = await page
        .locator('button:visible, input:visible, select:visible, a:visible')
        .evaluateAll((nodes) =>
          nodes
            // Rows scroll and may pass under a toast; the fixed controls around them may not be covered.
            .filter(
              (node) =>
                !node.closest('[data-name="toast-container"]') &&
                !node.closest('[data-name="sidebar"]') &&
                !node.closest('[data-name="data-table-body"]'),
            )
            .map((node) => {
              const r = node.getBoundingClientRect()
              return {
                name: node.getAttribute('data-name') ?? node.tagName,
                x: r.x,
                y: r.y,
                width: r.width,
                height: r.height,
              }
            }),
        )
      expect(controls.filter((c) => overlaps(c, toast)).map((c) => c.name)).toEqual([])
    },
  )

  it('keeps the column headers right under the filter row, also while scrolled', async () => {
    const page = await start()
    await openTable(page, 'people')
    const edges = () =>
      page.evaluate(() => {
        const bottom = (s: string) => document.querySelector(s)!.getBoundingClientRect().bottom
        const top = (s: string) => document.querySelector(s)!.getBoundingClientRect().top
        return {
          filterBottom: bottom('[data-name="filter-row"] th'),
          headerTop: top('[data-name="column-header-row"] th'),
          headerBottom: bottom('[data-name="column-header-row"] th'),
          firstRowTop: top('[data-name="data-row"]'),
        }
      })
    const still = await edges()
    expect(still.headerTop).toBeCloseTo(still.filterBottom, 0)
    expect(still.firstRowTop).toBeGreaterThanOrEqual(still.headerBottom - 0.5)
    await page.locator(dn('table-area-wrapper')).evaluate((area) => area.scrollBy(0, 300))
    const scrolled = await edges()
    expect(scrolled.headerTop).toBeCloseTo(scrolled.filterBottom, 0)
    expect(scrolled.headerTop).toBeCloseTo(still.headerTop, 0)
  })

  it.each(['light', 'dark'] as const)('gives muted text at least 4.5:1 (%s)', async (theme) => {
    const page = await start({ theme })
    expect(await contrastOf(page, `${dn('browser-hints')} li`)).toBeGreaterThanOrEqual(4.5)
    await openTable(page, 'people')
    expect(await contrastOf(page, dn('cell-null'))).toBeGreaterThanOrEqual(4.5)
    await page.locator(`${dn('data-row')}:nth-child(2) ${dn('cell-null')}`).hover()
    expect(await contrastOf(page, `${dn('data-row')}:nth-child(2) ${dn('cell-null')}`)).toBeGreaterThanOrEqual(4.5)
    await page.goto(server.baseUrl)
    await page.locator(dn('open-database-btn')).first().click()
    const dimmed = `${dn('file-entries')} [aria-disabled="true"] .name`
    await page.locator(dimmed).first().waitFor()
    expect(await contrastOf(page, dimmed)).toBeGreaterThanOrEqual(4.5)
  })

  it.each(['en-US', 'zh-CN'])('on a phone no screen or dialog scrolls sideways (%s)', async (locale) => {
    browser = await startApp(server.baseUrl, { phone: true })
    const { page } = browser
    await page.evaluate((l) => localStorage.setItem('tessaly-locale', l), locale)
    const wide: string[] = []
    const check = async (name: string) => {
      await page.waitForTimeout(300)
      const width = await page.evaluate(() => document.documentElement.scrollWidth)
      if (width > PHONE.width) wide.push(`${name}: ${width}px`)
    }
    const screens: [string, string, string][] = [
      ['home', '/', 'home-page'],
      ['overview', '/browser?db=shop.db', 'db-overview'],
      ['table', '/browser/people?db=shop.db', 'data-table-body'],
      ['query', '/query?db=shop.db', 'query-page'],
      ['history', '/history?db=shop.db', 'history-page'],
      ['acknowledgments', '/acknowledgments', 'acknowledgments-page'],
    ]
    for (const [name, path, ready] of screens) {
      await page.goto(`${server.baseUrl}${path}`)
      await page.locator(dn(ready)).waitFor()
      await check(name)
    }
    const dialogs: [string, string, string][] = [
      ['create table', '/browser?db=shop.db', 'create-table-btn'],
      ['export', '/browser/people?db=shop.db', 'export-btn'],
      ['import', '/browser/people?db=shop.db', 'import-btn'],
      ['structure', '/browser/people?db=shop.db', 'structure-btn'],
    ]
    for (const [name, path, button] of dialogs) {
      await page.goto(`${server.baseUrl}${path}`)
      await page.locator(dn(button)).click()
      await check(name)
    }
    expect(wide).toEqual([])
  })

  it('on a phone keeps the database name, a narrow actions column and the pager on screen', async () => {
    const page = await start({ phone: true })
    await openPeople(page, true)
    await screenshot(page, 'table-phone-layout')
    const name = (await page.locator(dn('breadcrumb-db')).boundingBox())!
    expect(name.width).toBeGreaterThan(20)
    expect(name.x + name.width).toBeLessThanOrEqual(PHONE.width)
    expect(await page.locator(dn('breadcrumb-db')).textContent()).toBe('shop.db')
    const actions = (await page
      .locator(`${dn('data-row')} .actions-cell`)
      .first()
      .boundingBox())!
    expect(actions.width).toBeLessThan(PHONE.width * 0.25)
    const bar = (await page.locator(dn('pagination-bar')).boundingBox())!
    expect(bar.y + bar.height).toBeLessThanOrEqual(PHONE.height)
    const next = (await page.locator(dn('next-page-btn')).boundingBox())!
    const size = (await page.locator(dn('page-size-select')).boundingBox())!
    expect(Math.abs(next.y + next.height / 2 - (size.y + size.height / 2))).toBeLessThan(4)
  })
})

describe('reopening from Recently Opened', () => {
  it('says so when the file cannot be opened any more', async () => {
    const page = await start()
    await openDatabase(page, server.baseUrl, 'gone.db')
    writeFileSync(join(server.userDir, 'gone.db'), 'this is no longer a database file, only text '.repeat(200))
    await page.goto(server.baseUrl)
    const entry = page.locator(dn('history-btn')).filter({ hasText: 'gone.db' })
    await entry.click()
    await expect.poll(() => toastTexts(page)).toEqual([expect.stringContaining('Could not open gone.db')])
    expect(new URL(page.url()).pathname).toBe('/')
  })
})

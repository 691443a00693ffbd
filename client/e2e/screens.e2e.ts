import { join } from 'node:path'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { openDatabase, openTable } from './support/app'
import { type Browser, DESKTOP, dn, launchBrowser, PHONE, screenshot } from './support/browser'
import { type RunningServer, startServer } from './support/server'
import { sqlite } from './support/sqlite'

let server: RunningServer
let browser: Browser | undefined

beforeAll(async () => {
  server = await startServer()
  sqlite(
    join(server.userDir, 'shop.db'),
    `CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT NOT NULL, city VARCHAR(20), score REAL, joined DATETIME);
     WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120)
       INSERT INTO people SELECT i, printf('person%03d', i), CASE WHEN i % 3 = 0 THEN NULL ELSE 'city' || (i % 7) END,
         i * 1.5, '2024-01-02 03:04:05' FROM n;
     CREATE TABLE orders(id INTEGER PRIMARY KEY, person INTEGER, total DECIMAL, paid BOOLEAN);
     INSERT INTO orders VALUES (1, 1, 9.5, 1), (2, 2, 12, 0);`,
  )
})

afterAll(async () => {
  await server?.stop()
})

afterEach(async () => {
  await browser?.close()
  browser = undefined
})

async function start(options: { locale: 'zh-CN' | 'en-US'; theme?: string; phone?: boolean }) {
  browser = await launchBrowser({ viewport: options.phone ? PHONE : DESKTOP })
  const { page } = browser
  await page.goto(server.baseUrl)
  await page.evaluate(
    ({ locale, theme, phone }) => {
      localStorage.setItem('tessaly-locale', locale)
      localStorage.setItem('tessaly-theme', theme)
      if (phone) localStorage.setItem('sidebar-open', 'false')
    },
    { locale: options.locale, theme: options.theme ?? 'light', phone: options.phone ?? false },
  )
  await openDatabase(page, server.baseUrl, 'shop.db')
  return page
}

const text = async (page: Browser['page'], name: string) =>
  ((await page.locator(dn(name)).first().textContent()) ?? '').trim()

describe('main texts', () => {
  it.each([
    {
      locale: 'zh-CN' as const,
      tables: '共 2 张表',
      rows: '共 120 行',
      columns: '5 列',
      pages: '第 1 页 / 共 3 页',
      buttons: ['导出', '列显示', '+ 新增行', '上一页', '下一页'],
      perPage: '每页',
      unit: '条',
      confirm: ['确认', '取消'],
      execute: '执行',
      placeholder: '输入 SQL 语句...\n例如: SELECT * FROM table_name',
      back: '表',
    },
    {
      locale: 'en-US' as const,
      tables: '2 tables',
      rows: '120 rows',
      columns: '5 columns',
      pages: 'Page 1 of 3',
      buttons: ['Export', 'Columns', '+ Add Row', 'Previous', 'Next'],
      perPage: 'Rows per page',
      unit: null,
      confirm: ['Confirm', 'Cancel'],
      execute: 'Execute',
      placeholder: 'Enter SQL statement...\ne.g. SELECT * FROM table_name',
      back: 'Tables',
    },
  ])('in $locale', async (expected) => {
    const page = await start({ locale: expected.locale })
    expect(await text(page, 'table-count')).toBe(expected.tables)

    await openTable(page, 'people')
    expect(await text(page, 'row-count-badge')).toBe(expected.rows)
    expect(await text(page, 'column-count')).toBe(expected.columns)
    expect(await text(page, 'page-info')).toBe(expected.pages)
    expect(await text(page, 'sidebar-back-btn')).toBe(expected.back)
    const buttons = await Promise.all(
      ['export-btn', 'column-selector-toggle', 'add-row-btn', 'prev-page-btn', 'next-page-btn'].map((n) =>
        text(page, n),
      ),
    )
    expect(buttons).toEqual(expected.buttons)
    expect(await page.locator(dn('pagination-bar')).textContent()).toContain(expected.perPage)
    expect(await page.locator(dn('per-page-unit')).count()).toBe(expected.unit ? 1 : 0)
    if (expected.unit) expect(await text(page, 'per-page-unit')).toBe(expected.unit)

    await page.locator(dn('delete-row-btn')).first().click()
    expect([await text(page, 'dialog-confirm-btn'), await text(page, 'dialog-cancel-btn')]).toEqual(expected.confirm)
    await page.locator(dn('dialog-cancel-btn')).click()

    await page.locator(dn('sidebar-back-btn')).click()
    await page.locator(dn('nav-query')).click()
    expect(await text(page, 'execute-sql-btn')).toBe(expected.execute)
    expect(await page.locator(dn('sql-editor')).getAttribute('placeholder')).toBe(expected.placeholder)
    await screenshot(page, `query-desktop-light-${expected.locale}`)
  })
})

describe('screenshots', () => {
  it.each([
    { theme: 'light', phone: false },
    { theme: 'dark', phone: false },
    { theme: 'light', phone: true },
    { theme: 'dark', phone: true },
  ])('of every screen ($theme, phone: $phone)', async ({ theme, phone }) => {
    const page = await start({ locale: 'en-US', theme, phone })
    const suffix = `${phone ? 'phone' : 'desktop'}-${theme}`
    expect(await page.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(theme === 'dark')
    await screenshot(page, `browser-${suffix}`)

    if (phone) await page.locator(dn('sidebar-toggle')).click()
    await openTable(page, 'people')
    await screenshot(page, `table-${suffix}`)

    await page.locator(dn('edit-row-btn')).first().click()
    await page.locator(dn('edit-dialog')).waitFor()
    await screenshot(page, `edit-dialog-${suffix}`)
    await page.keyboard.press('Escape')

    await page.locator(dn('export-btn')).click()
    await screenshot(page, `export-dialog-${suffix}`)
    await page.keyboard.press('Escape')

    await page.locator(dn('app-name')).click()
    await page.locator(dn('home-database-open')).waitFor()
    await screenshot(page, `home-${suffix}`)

    await page.locator(dn('query-link')).click()
    await page.locator(`${dn('sql-editor')} .cm-content`).fill('SELECT id, name, city, score FROM people LIMIT 8')
    await page.locator(dn('execute-sql-btn')).click()
    await page.locator(dn('query-result')).waitFor()
    await screenshot(page, `query-${suffix}`)

    await page.goto(`${server.baseUrl}/acknowledgments`)
    await page.locator(dn('about-section')).waitFor()
    await screenshot(page, `acknowledgments-${suffix}`)

    await page.goto(server.baseUrl)
    await page.locator(dn('home-no-database')).waitFor()
    await screenshot(page, `home-welcome-${suffix}`)
    if (!phone) {
      await page.locator(dn('open-database-btn')).click()
      await page.locator(dn('file-entries')).waitFor()
      await screenshot(page, `file-picker-${suffix}`)
    }
  })
})

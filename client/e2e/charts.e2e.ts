import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { openDatabase, openTable, recordRequests, searchParams } from './support/app'
import { type Browser, DESKTOP, dn, launchBrowser, PHONE, screenshot } from './support/browser'
import { setEditor, pressInEditor } from './support/editor'
import { type RunningServer, startServer } from './support/server'
import { sqlite, sqliteJson } from './support/sqlite'

let server: RunningServer
let browser: Browser | undefined
let file: string

const POINTS = 100_000
// Rows of the table whose charts must count every one: v holds 1 … 2000, a hundred times each.
const BIG = 200_000
// A result this large is drawn (setOption until ECharts' "finished") within this long.
const DRAW_MS = 1000

// Six tables and a view; five foreign keys, one of them on two columns and one pointing at its own table.
const KEYS = 5

beforeAll(async () => {
  server = await startServer()
  file = join(server.userDir, 'shop.db')
  sqlite(
    file,
    `CREATE TABLE sales(id INTEGER PRIMARY KEY, region TEXT, product TEXT, day DATE, qty INTEGER, price REAL);
     WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 600)
       INSERT INTO sales SELECT i, 'region ' || (i % 7), 'p' || (i % 3), date('2026-01-01', '+' || (i % 60) || ' days'),
         i % 17, (i % 23) * 1.25 FROM c;
     CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT, referred_by INTEGER REFERENCES customers(id));
     CREATE TABLE products(sku TEXT, variant INTEGER, title TEXT, PRIMARY KEY (sku, variant));
     CREATE TABLE orders(id INTEGER PRIMARY KEY, customer INTEGER REFERENCES customers(id), placed DATETIME);
     CREATE TABLE order_items(order_id INTEGER REFERENCES orders(id), sku TEXT, variant INTEGER, qty INTEGER,
       FOREIGN KEY (sku, variant) REFERENCES products(sku, variant));
     CREATE TABLE shipments(id INTEGER PRIMARY KEY, order_id INTEGER REFERENCES orders(id), carrier TEXT);
     CREATE VIEW big_orders AS SELECT * FROM orders;
     CREATE TABLE big(id INTEGER PRIMARY KEY, v INTEGER, city TEXT);
     WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < ${BIG})
       INSERT INTO big SELECT i, (i * 7919) % 2000 + 1, 'c' || (i % 7) FROM c;
     CREATE TABLE points(id INTEGER PRIMARY KEY, x REAL, y REAL);
     WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < ${POINTS})
       INSERT INTO points SELECT i, i * 0.01, (i * 7919) % 1000 FROM c;`,
  )
})

afterAll(async () => {
  await server?.stop()
})

afterEach(async () => {
  await browser?.close()
  browser = undefined
})

async function start(options: { locale?: string; theme?: string; phone?: boolean } = {}): Promise<Page> {
  browser = await launchBrowser({ viewport: options.phone ? PHONE : DESKTOP })
  const { page } = browser
  await page.goto(server.baseUrl)
  await page.evaluate(
    ({ locale, theme, phone }) => {
      localStorage.setItem('tessaly-locale', locale)
      localStorage.setItem('tessaly-theme', theme)
      if (phone) localStorage.setItem('sidebar-open', 'false')
    },
    { locale: options.locale ?? 'en-US', theme: options.theme ?? 'light', phone: options.phone ?? false },
  )
  await openDatabase(page, server.baseUrl, 'shop.db')
  return page
}

interface DrawnChart {
  xAxis?: { data?: string[] }[]
  series: { type: string; name: string; data: unknown[] }[]
}

/** The option ECharts holds, once the chart has drawn. */
async function drawnChart(page: Page): Promise<DrawnChart> {
  const canvas = page.locator(dn('chart-canvas'))
  await canvas.locator('canvas').first().waitFor()
  await page.waitForFunction(
    () => document.querySelector<HTMLElement>('[data-name="chart-canvas"]')?.dataset.drawMs !== undefined,
  )
  return canvas.evaluate((el) => (el as HTMLElement & { chartOption: () => DrawnChart }).chartOption())
}

/** Waits until the chart on screen has `categories` names on its x axis, the first being `first` when given. */
async function untilDrawn(page: Page, want: { categories?: number; first?: string }): Promise<DrawnChart> {
  await page.waitForFunction((w) => {
    const el = document.querySelector('[data-name="chart-canvas"]') as
      (HTMLElement & { chartOption?: () => { xAxis?: { data?: string[] }[] } }) | null
    const names = el?.chartOption?.()?.xAxis?.[0]?.data
    if (!names) return false
    return (
      (w.categories === undefined || names.length === w.categories) && (w.first === undefined || names[0] === w.first)
    )
  }, want)
  return drawnChart(page)
}

const sum = (values: unknown[]) => values.reduce<number>((n, v) => n + Number(v ?? 0), 0)

async function runQuery(page: Page, sql: string): Promise<void> {
  await page.locator(dn('nav-query')).click()
  await page.locator(dn('query-page')).waitFor()
  await setEditor(page, sql)
  await page.locator(dn('execute-sql-btn')).click()
  await page.locator(dn('query-result')).waitFor()
}

describe('charts', () => {
  it('draws a GROUP BY result as one bar per group with the SQL values, and a saved query keeps its chart', async () => {
    const page = await start()
    const sql = 'SELECT region, sum(qty) AS total FROM sales GROUP BY region ORDER BY region'
    await runQuery(page, sql)
    await page.locator(dn('chart-btn')).click()
    // Text and a number: bars of the number by the text, at first guess.
    expect(await page.locator(dn('chart-type-select')).inputValue()).toBe('bar')
    const chart = await drawnChart(page)
    const expected = sqliteJson<{ region: string; total: number }>(file, sql)
    expect(chart.series).toHaveLength(1)
    expect(chart.series[0]!.type).toBe('bar')
    expect(chart.xAxis?.[0]?.data).toEqual(expected.map((r) => r.region))
    expect(chart.series[0]!.data).toEqual(expected.map((r) => r.total))
    // The same values for screen readers.
    expect(await page.locator(`${dn('chart-data')} tbody tr`).count()).toBe(expected.length)

    await page.locator(dn('chart-type-select')).selectOption('pie')
    await page.locator(dn('save-query-btn')).click()
    await page.locator(dn('save-query-form')).locator('input').fill('totals by region')
    await page.locator(dn('save-query-confirm')).click()
    await page.locator(dn('saved-entry')).first().waitFor()
    // A fresh page: the chart comes back with the saved query alone.
    await openDatabase(page, server.baseUrl, 'shop.db')
    await page.locator(dn('nav-query')).click()
    await page.locator(dn('query-page')).waitFor()
    await page.locator(dn('saved-tab')).click()
    await page.locator(`${dn('saved-entry')}[data-saved-name="totals by region"]`).click()
    await pressInEditor(page, 'Control+Enter')
    await page.locator(dn('chart-panel')).waitFor()
    expect(await page.locator(dn('chart-type-select')).inputValue()).toBe('pie')
    expect((await drawnChart(page)).series[0]!.type).toBe('pie')
  })

  it('charts a table view from one server GROUP BY equal to the SQL aggregate', async () => {
    const page = await start()
    await openTable(page, 'sales')
    const search = page.locator(dn('search-all-input'))
    await search.fill('region 3')
    await search.press('Enter')
    await page.locator(dn('loading-overlay')).waitFor({ state: 'detached' })
    const charts = recordRequests(page, '/chart')
    await page.locator(dn('chart-btn')).click()
    await page.locator(dn('chart-x-select')).selectOption('product')
    for (const box of await page.locator(`${dn('chart-y-select')} input`).all()) await box.uncheck()
    await page.locator(`${dn('chart-y-select')} input[value="qty"]`).check()
    await page.locator(dn('chart-agg-select')).selectOption('avg')
    await page.waitForFunction(() => {
      const el = document.querySelector('[data-name="chart-canvas"]') as
        (HTMLElement & { chartOption?: () => DrawnChart }) | null
      const series = el?.chartOption?.()?.series
      return series?.[0]?.name === 'avg(qty)'
    })
    const chart = await drawnChart(page)
    const expected = sqliteJson<{ product: string; v: number }>(
      file,
      "SELECT product, avg(qty) AS v FROM sales WHERE region LIKE '%region 3%' GROUP BY product ORDER BY product",
    )
    expect(chart.xAxis?.[0]?.data).toEqual(expected.map((r) => r.product))
    const values = chart.series[0]!.data as number[]
    expected.forEach((r, i) => expect(values[i]).toBeCloseTo(r.v, 9))
    // Grouped on the server: the filter went along, and no rows were read for the chart.
    const last = new URL(charts.at(-1)!.url()).searchParams
    expect([last.get('x'), last.getAll('y'), last.get('agg'), last.get('q')]).toEqual([
      'product',
      ['qty'],
      'avg',
      'region 3',
    ])
  })

  it(`draws ${POINTS.toLocaleString('en')} points within a second`, async () => {
    const page = await start()
    await runQuery(page, 'SELECT x, y FROM points')
    await page.locator(dn('chart-btn')).click()
    // Two numbers: a scatter.
    expect(await page.locator(dn('chart-type-select')).inputValue()).toBe('scatter')
    // The best of three rounds: another test file running beside this one
    // on a small machine can stall any single draw.
    const timings: Record<string, number> = {}
    for (let round = 0; round < 3; round++) {
      for (const type of ['line', 'bar', 'scatter']) {
        await page.locator(dn('chart-canvas')).evaluate((el) => delete (el as HTMLElement).dataset.drawMs)
        await page.locator(dn('chart-type-select')).selectOption(type)
        // Polled on the attribute alone: reading the option back copies every point.
        await page.waitForFunction(
          () => document.querySelector<HTMLElement>('[data-name="chart-canvas"]')?.dataset.drawMs !== undefined,
          undefined,
          { polling: 100 },
        )
        const ms = Number(await page.locator(dn('chart-canvas')).getAttribute('data-draw-ms'))
        timings[type] = Math.min(timings[type] ?? Infinity, ms)
      }
    }
    const chart = await drawnChart(page)
    expect(chart.series[0]!.type).toBe('scatter')
    expect(chart.series[0]!.data).toHaveLength(POINTS)
    console.log(`chart draw times for ${POINTS} points (ms):`, JSON.stringify(timings))
    for (const ms of Object.values(timings)) expect(ms).toBeLessThan(DRAW_MS)
  })
})

describe('charts that count every row', () => {
  // The bins of v as the shell counts them: widths of 100 from 0.
  const bins = () =>
    sqliteJson<{ n: number }>(file, 'SELECT count(*) AS n FROM big GROUP BY v / 100 ORDER BY v / 100').map((r) => r.n)

  it.each([
    {
      phone: false,
      locale: 'en-US',
      why: "A histogram needs a numeric or date column: 'city' holds text",
      others: 'Others (1,001 groups)',
    },
    { phone: true, locale: 'zh-CN', why: '直方图需要数值或日期列：“city”中是文本', others: '其他（1,001 个分组）' },
  ])(
    'a table of 200,000 rows, counted by the server ($locale, phone=$phone)',
    async ({ phone, locale, why, others }) => {
      const page = await start({ phone, locale })
      if (phone) await page.locator(dn('sidebar-toggle')).click()
      await openTable(page, 'big')
      const charts = recordRequests(page, '/chart')
      await page.locator(dn('chart-btn')).click()
      // The first chart counts rows by the column of few values: never a sum, never of the key.
      expect(await page.locator(dn('chart-type-select')).inputValue()).toBe('bar')
      expect(await page.locator(dn('chart-x-select')).inputValue()).toBe('city')
      let chart = await untilDrawn(page, { categories: 7 })
      expect(sum(chart.series[0]!.data)).toBe(BIG)
      const first = searchParams(charts[0]!)
      expect([first.x, first.agg, first.y]).toEqual(['city', 'count', undefined])

      // The server's bins hold every row.
      await page.locator(dn('chart-type-select')).selectOption('histogram')
      await page.locator(dn('chart-x-select')).selectOption('v')
      chart = await untilDrawn(page, { first: '0 – 99' })
      expect(chart.series[0]!.data).toEqual(bins())
      expect(searchParams(charts.at(-1)!)).toMatchObject({ kind: 'histogram', x: 'v' })
      const tag = `${locale}-${phone ? 'phone' : 'desktop'}`
      await page.locator(dn('chart-panel')).scrollIntoViewIfNeeded()
      await page.waitForTimeout(600)
      await screenshot(page, `charts-histogram-${tag}`)

      // Text cannot be binned: the chart says so in its place.
      await page.locator(dn('chart-x-select')).selectOption('city')
      await expect.poll(() => page.locator(dn('chart-why')).textContent()).toBe(why)
      expect(await page.locator(dn('chart-canvas')).isVisible()).toBe(false)
      await screenshot(page, `charts-why-${tag}`)

      // 2000 values: the 999 with the most rows, and one "others" with the rest of the rows.
      await page.locator(dn('chart-type-select')).selectOption('bar')
      await page.locator(dn('chart-x-select')).selectOption('v')
      chart = await untilDrawn(page, { categories: 1000 })
      expect(chart.xAxis?.[0]?.data?.at(-1)).toBe(others)
      expect(sum(chart.series[0]!.data)).toBe(BIG)
      expect(chart.series[0]!.data.at(-1)).toBe(BIG - 999 * 100)
      await page.locator(dn('chart-folded')).waitFor()
      await page.locator(dn('chart-panel')).scrollIntoViewIfNeeded()
      await screenshot(page, `charts-folded-${tag}`)
      expect(await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth)).toBeLessThanOrEqual(0)
    },
  )

  it('bins a whole query result as the server bins the table', async () => {
    const page = await start()
    await runQuery(page, 'SELECT v FROM big')
    await page.locator(dn('chart-btn')).click()
    // A lone number: a histogram at first guess.
    expect(await page.locator(dn('chart-type-select')).inputValue()).toBe('histogram')
    const chart = await untilDrawn(page, { first: '0 – 99' })
    expect(chart.series[0]!.data).toEqual(bins())
    expect(sum(chart.series[0]!.data)).toBe(BIG)
    // An empty result says so.
    await page.locator(dn('chart-close')).click()
    await runQuery(page, 'SELECT v FROM big WHERE v < 0')
    await page.locator(dn('chart-btn')).click()
    await expect.poll(() => page.locator(dn('chart-why')).textContent()).toBe('No rows to draw')
  })
})

/** The boxes on screen, each with its rectangle. */
async function boxes(page: Page) {
  return page.locator(dn('diagram-table')).evaluateAll((els) =>
    els.map((el) => {
      const r = el.querySelector('rect')!.getBoundingClientRect()
      return { name: el.getAttribute('data-table'), x: r.x, y: r.y, w: r.width, h: r.height }
    }),
  )
}

describe('schema diagram', () => {
  it('has one box per table and one edge per key, none overlapping, and a click opens the table', async () => {
    const page = await start()
    await page.locator(dn('schema-diagram-btn')).click()
    await page.locator(dn('diagram-table')).first().waitFor()
    const names = sqliteJson<{ name: string }>(
      file,
      "SELECT name FROM sqlite_schema WHERE type IN ('table', 'view') AND name NOT LIKE 'sqlite_%' ORDER BY name",
    ).map((r) => r.name)
    const drawn = await boxes(page)
    expect(drawn.map((b) => b.name).sort()).toEqual(names)
    expect(await page.locator(dn('diagram-edge')).count()).toBe(KEYS)
    const edges = await page
      .locator(dn('diagram-edge'))
      .evaluateAll((els) => els.map((el) => `${el.getAttribute('data-from')}→${el.getAttribute('data-to')}`).sort())
    expect(edges).toEqual([
      'customers→customers',
      'order_items→orders',
      'order_items→products',
      'orders→customers',
      'shipments→orders',
    ])
    for (const [i, a] of drawn.entries()) {
      for (const b of drawn.slice(i + 1)) {
        const apart = a.x + a.w <= b.x || b.x + b.w <= a.x || a.y + a.h <= b.y || b.y + b.h <= a.y
        expect(apart, `${a.name} and ${b.name} overlap`).toBe(true)
      }
    }
    // Keys are marked.
    const orders = page.locator(`${dn('diagram-table')}[data-table="order_items"]`)
    expect(await orders.textContent()).toContain('FK')
    await page.locator(`${dn('diagram-table')}[data-table="shipments"]`).click()
    await page.waitForURL((url) => url.pathname.includes('shipments'))
    await page.locator(dn('data-table-body')).waitFor()
  })
})

describe('screens', () => {
  const cases = ['light', 'dark'].flatMap((theme) =>
    ['en-US', 'zh-CN'].flatMap((locale) => [false, true].map((phone) => ({ theme, locale, phone }))),
  )
  it.each(cases)('chart and diagram: $theme $locale phone=$phone', async ({ theme, locale, phone }) => {
    const page = await start({ theme, locale, phone })
    const tag = `charts-${theme}-${locale}-${phone ? 'phone' : 'desktop'}`
    await page.locator(dn('schema-diagram-btn')).click()
    await page.locator(dn('diagram-table')).first().waitFor()
    await page.waitForTimeout(200)
    await screenshot(page, `${tag}-diagram`)
    await page.locator(dn('diagram-close')).click()

    if (phone) await page.locator(dn('sidebar-toggle')).click()
    await openTable(page, 'sales')
    await page.locator(dn('chart-btn')).click()
    await drawnChart(page)
    await page.locator(dn('chart-panel')).scrollIntoViewIfNeeded()
    await page.waitForTimeout(600)
    await screenshot(page, `${tag}-table-chart`)
    const sideways = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth)
    expect(sideways).toBeLessThanOrEqual(0)

    // Many long category names: turned and thinned, never drawn over one another.
    await page.locator(dn('chart-close')).click()
    if (phone) await page.locator(dn('sidebar-toggle')).click()
    await runQuery(page, "SELECT 'customer number ' || id AS customer, qty FROM sales WHERE id <= 80")
    await page.locator(dn('chart-btn')).click()
    await drawnChart(page)
    await page.locator(dn('chart-panel')).scrollIntoViewIfNeeded()
    await page.waitForTimeout(600)
    await screenshot(page, `${tag}-result-bars`)
    expect(await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth)).toBeLessThanOrEqual(0)
  })
})

import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { openDatabase, startApp } from './support/app'
import { type Browser, dn, screenshot } from './support/browser'
import { type RunningServer, startServer } from './support/server'
import { sqlite } from './support/sqlite'

let server: RunningServer
let browser: Browser | undefined

beforeAll(async () => {
  server = await startServer()
  sqlite(
    join(server.userDir, 'kinds.db'),
    `CREATE TABLE plain(id INTEGER PRIMARY KEY, name TEXT);
     CREATE INDEX plain_name ON plain(name);
     CREATE TRIGGER plain_t AFTER INSERT ON plain BEGIN SELECT 1; END;
     CREATE TABLE pairs(a TEXT, b TEXT, PRIMARY KEY (a, b)) WITHOUT ROWID;
     CREATE TABLE strict_one(x INTEGER) STRICT;
     CREATE VIEW names AS SELECT name FROM plain;
     CREATE VIRTUAL TABLE docs USING fts5(body);
     INSERT INTO plain VALUES (1, 'a'), (2, 'b');`,
  )
})

afterAll(async () => {
  await server?.stop()
})

afterEach(async () => {
  await browser?.close()
  browser = undefined
})

async function row(page: Page, table: string) {
  const line = page.locator(`${dn('schema-row')}[data-table="${table}"]`)
  await expect.poll(() => line.locator(dn('schema-triggers')).textContent()).not.toBe('…')
  // The row count arrives on its own, after the overview is drawn.
  await expect.poll(() => line.locator(dn('schema-rows')).textContent()).not.toBe('…')
  const cell = async (name: string) => ((await line.locator(dn(name)).textContent()) ?? '').trim()
  return {
    kinds: await line.locator(dn('schema-kind')).evaluateAll((spans) => spans.map((s) => s.getAttribute('data-kind'))),
    rows: await cell('schema-rows'),
    columns: await cell('schema-columns'),
    indexes: await cell('schema-indexes'),
    triggers: await cell('schema-triggers'),
  }
}

describe('the overview', () => {
  it.each([{ phone: false }, { phone: true }])(
    'lists every table with its kind and counts (phone: $phone)',
    async ({ phone }) => {
      browser = await startApp(server.baseUrl, { phone })
      const { page } = browser
      await openDatabase(page, server.baseUrl, 'kinds.db')
      await page.locator(dn('schema-overview')).waitFor()
      expect(await row(page, 'plain')).toEqual({
        kinds: ['table'],
        rows: '2',
        columns: '2',
        indexes: '1',
        triggers: '1',
      })
      expect((await row(page, 'pairs')).kinds).toEqual(['without-rowid'])
      expect((await row(page, 'strict_one')).kinds).toEqual(['strict'])
      expect(await row(page, 'names')).toMatchObject({ kinds: ['view'], columns: '1' })
      expect((await row(page, 'docs')).kinds).toEqual(['virtual'])
      expect(await page.locator(dn('table-link-names')).getAttribute('data-kind')).toBe('view')
      expect(await page.locator(dn('table-link-plain')).getAttribute('data-kind')).toBe('table')

      const plain = page.locator(`${dn('schema-row')}[data-table="plain"]`)
      await plain.locator(dn('schema-ddl-btn')).click()
      await expect
        .poll(() => page.locator(dn('schema-ddl')).textContent())
        .toBe('CREATE TABLE plain(id INTEGER PRIMARY KEY, name TEXT)')
      expect(await plain.locator(dn('schema-ddl-btn')).getAttribute('aria-expanded')).toBe('true')
      // The hint lines stay, below the overview.
      const hints = (await page.locator(dn('browser-hints')).boundingBox())!
      const overview = (await page.locator(dn('schema-overview')).boundingBox())!
      expect(hints.y).toBeGreaterThan(overview.y + overview.height - 1)
      await screenshot(page, `overview-${phone ? 'phone' : 'desktop'}`)
      await plain.locator(dn('schema-ddl-btn')).click()
      expect(await page.locator(dn('schema-ddl')).count()).toBe(0)
    },
  )
})

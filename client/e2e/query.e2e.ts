import { join } from 'node:path'
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { openDatabase, recordRequests } from './support/app'
import { type Browser, dn, launchBrowser } from './support/browser'
import { editorValue, gridRows, pressInEditor, setEditor } from './support/editor'
import { type RunningServer, startServer } from './support/server'
import { sqlite, sqliteJson } from './support/sqlite'

let server: RunningServer
let browser: Browser
let file: string

// Counts to a few hundred million: long enough to cancel while it runs.
const SLOW =
  'SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 400000000) SELECT x FROM c)'

beforeAll(async () => {
  server = await startServer()
  file = join(server.userDir, 'q.db')
  sqlite(
    file,
    `CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, note TEXT);
     INSERT INTO items VALUES (1, 'plain', NULL), (2, 'a,b', 'say "hi"'), (3, 'three', 'x'), (9007199254740993, 'big', '');`,
  )
})

afterAll(async () => {
  await server?.stop()
})

beforeEach(async () => {
  browser = await launchBrowser()
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.baseUrl })
  await openDatabase(browser.page, server.baseUrl, 'q.db')
  await browser.page.locator(dn('nav-query')).click()
  await browser.page.locator(dn('query-page')).waitFor()
})

afterEach(async () => {
  await browser?.close()
})

describe('query screen', () => {
  it('runs a SELECT and shows it as CSV text that can be copied', async () => {
    const { page } = browser
    expect(await page.locator(dn('query-empty')).textContent()).toContain('Enter a SQL statement and click Execute')
    expect(await page.locator(dn('sql-editor')).getAttribute('placeholder')).toBe(
      'Enter SQL statement...\ne.g. SELECT * FROM table_name',
    )
    expect(await page.locator(dn('execute-sql-btn')).isDisabled()).toBe(true)

    await setEditor(page, 'SELECT id, name, note FROM ')
    await page.locator(`${dn('insert-table-btn')}[data-table="items"]`).click()
    expect(await editorValue(page)).toBe('SELECT id, name, note FROM items')
    await pressInEditor(page, 'Control+Enter')
    await page.locator(dn('query-result')).waitFor()
    expect(await editorValue(page)).toBe('SELECT id, name, note FROM items')
    expect(await page.locator(dn('result-count')).textContent()).toContain('Returned 4 rows (excluding header)')
    expect(await page.locator(dn('result-header')).allTextContents()).toEqual(['id', 'name', 'note'])
    // NULL apart from empty text, the big integer with all its digits.
    expect(await gridRows(page)).toEqual([
      ['1', 'plain', 'NULL'],
      ['2', 'a,b', 'say "hi"'],
      ['3', 'three', 'x'],
      ['9007199254740993', 'big', ''],
    ])
    expect(await page.locator(dn('query-empty')).count()).toBe(0)

    await page.locator(dn('copy-csv-btn')).click()
    await expect.poll(() => page.locator(dn('copy-csv-btn')).textContent()).toContain('Copied')
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(
      'id,name,note\n1,plain,\n2,"a,b","say ""hi"""\n3,three,x\n9007199254740993,big,',
    )
    await expect.poll(() => page.locator(dn('copy-csv-btn')).textContent(), { timeout: 4000 }).toContain('Copy CSV')
  })

  it('copies the header and a line feed for an empty result, and keeps the result after leaving', async () => {
    const { page } = browser
    await setEditor(page, 'SELECT id, name FROM items WHERE id < 0')
    await page.locator(dn('execute-sql-btn')).click()
    await page.locator(dn('query-result')).waitFor()
    expect(await page.locator(dn('result-count')).textContent()).toContain('Returned 0 rows')
    await page.locator(dn('copy-csv-btn')).click()
    await expect.poll(() => page.evaluate(() => navigator.clipboard.readText())).toBe('id,name\n')

    await page.locator(dn('nav-acknowledgments')).click()
    await page.locator(dn('acknowledgments-page')).waitFor()
    await page.locator(dn('nav-query')).click()
    await page.locator(dn('query-page')).waitFor()
    expect(await editorValue(page)).toBe('SELECT id, name FROM items WHERE id < 0')
    expect(await page.locator(dn('query-result')).count()).toBe(1)
    expect(await page.locator(dn('query-empty')).count()).toBe(1)
    expect(await page.locator(dn('query-duration')).count()).toBe(0)
  })

  it('sends a DELETE, opens the confirmation the server asks for, and runs it confirmed', async () => {
    const { page } = browser
    const sent = recordRequests(page, '/query')
    await setEditor(page, 'DELETE FROM items WHERE id = 3')
    await page.locator(dn('execute-sql-btn')).click()
    const dialog = page.locator(dn('confirm-dialog'))
    await dialog.waitFor()
    expect(await dialog.locator(dn('dialog-title')).textContent()).toContain('Confirm data change')
    expect(await dialog.locator(dn('dialog-message')).textContent()).toBe(
      'This statement will add, change or delete rows. Are you sure you want to proceed?\n\nDELETE FROM items WHERE id = 3',
    )
    expect(sqliteJson(file, 'SELECT count(*) AS n FROM items WHERE id = 3')).toEqual([{ n: 1 }])
    expect((await dialog.locator(dn('dialog-confirm-btn')).textContent())?.trim()).toBe('Confirm Execute')
    await dialog.locator(dn('dialog-confirm-btn')).click()
    await page.locator(dn('query-affected')).waitFor()
    expect(await page.locator(dn('query-affected')).textContent()).toBe('✓ Affected 1 row')
    expect(sqliteJson(file, 'SELECT count(*) AS n FROM items WHERE id = 3')).toEqual([{ n: 0 }])
    expect(sent.map((r) => r.postData())).toEqual([
      '{"sql":"DELETE FROM items WHERE id = 3"}',
      '{"sql":"DELETE FROM items WHERE id = 3","confirm":true}',
    ])

    await setEditor(page, 'UPDATE items SET name = name WHERE id < 0')
    await page.locator(dn('execute-sql-btn')).click()
    await page.locator(dn('dialog-confirm-btn')).click()
    await page.locator(dn('query-success')).waitFor()
    expect(await page.locator(dn('query-success')).textContent()).toBe('✓ Executed successfully')
  })

  it('asks before sending a structure change, and sends nothing when cancelled', async () => {
    const { page } = browser
    const sent = recordRequests(page, '/query')
    await setEditor(page, '   create table extra(x)')
    await page.locator(dn('execute-sql-btn')).click()
    await page.locator(dn('confirm-dialog')).waitFor()
    await page.locator(dn('dialog-cancel-btn')).click()
    expect(await page.locator(dn('confirm-dialog')).count()).toBe(0)
    expect(sent).toHaveLength(0)

    await page.locator(dn('execute-sql-btn')).click()
    await page.locator(dn('dialog-confirm-btn')).click()
    await page.locator(dn('query-success')).waitFor()
    expect(sent.map((r) => r.postData())).toEqual(['{"sql":"create table extra(x)","confirm":true}'])
    expect(sqlite(file, "SELECT name FROM sqlite_master WHERE name = 'extra';").trim()).toBe('extra')
  })

  it('cancels a long query at once, saying so, with no result and no error', async () => {
    const { page } = browser
    await setEditor(page, SLOW)
    await page.locator(dn('execute-sql-btn')).click()
    await page.locator(dn('cancel-query-btn')).waitFor()
    expect(await page.locator(dn('query-running')).textContent()).toBe('Query running...')
    expect((await page.locator(dn('execute-sql-btn')).textContent())?.trim()).toBe('Executing...')
    await page.waitForTimeout(500)
    const started = Date.now()
    await page.locator(dn('cancel-query-btn')).click()
    await page.locator(dn('cancel-query-btn')).waitFor({ state: 'detached' })
    expect(Date.now() - started).toBeLessThan(1000)
    expect(await page.locator(`${dn('execute-sql-btn')} .spinner`).count()).toBe(0)
    for (const name of ['query-result', 'query-error', 'query-success', 'query-affected']) {
      expect(await page.locator(dn(name)).count()).toBe(0)
    }
    expect(await page.locator(dn('query-cancelled')).textContent()).toContain('Cancelled')
    // The server is free again for the next statement.
    await setEditor(page, 'SELECT 1 AS one')
    await page.locator(dn('execute-sql-btn')).click()
    await page.locator(dn('query-result')).waitFor()
    expect(await gridRows(page)).toEqual([['1']])
  })

  it('keeps its database and text across a reload, and counts the tables when reached from a table', async () => {
    const { page } = browser
    await page.goto(`${server.baseUrl}/browser/items?db=q.db`)
    await page.locator(dn('data-table-body')).waitFor()
    await page.locator(dn('nav-query')).click()
    const count = sqlite(file, 'SELECT count(*) FROM items').trim()
    await expect.poll(() => page.locator(dn('nav-table-items')).textContent()).toMatch(new RegExp(`items\\s*${count}$`))
    expect(new URL(page.url()).searchParams.get('db')).toBe('q.db')

    await setEditor(page, 'WITH n AS (SELECT count(*) AS c FROM items) SELECT c FROM n')
    await page.reload()
    await page.locator(dn('query-page')).waitFor()
    expect(await editorValue(page)).toBe('WITH n AS (SELECT count(*) AS c FROM items) SELECT c FROM n')
    // Read by the engine as a query: it runs without a confirmation.
    await page.locator(dn('execute-sql-btn')).click()
    await page.locator(dn('query-result')).waitFor()
    expect(await gridRows(page)).toEqual([[count]])
    expect(await page.locator(dn('confirm-dialog')).count()).toBe(0)
  })

  it('shows the server error in the interface language, with the cause from the engine', async () => {
    const { page } = browser
    await setEditor(page, 'SELECT * FROM missing_table')
    await page.locator(dn('execute-sql-btn')).click()
    await page.locator(dn('query-error')).waitFor()
    expect(await page.locator(dn('query-error')).textContent()).toMatch(/^SQL error: no such table: missing_table$/)
  })
})

describe('query screen without a database', () => {
  it('asks to open one first and sends nothing', async () => {
    const { page } = browser
    await page.goto(`${server.baseUrl}/query`)
    await page.locator(dn('query-page')).waitFor()
    const sent = recordRequests(page, '/query')
    await setEditor(page, 'SELECT 1')
    expect(await page.locator(dn('execute-sql-btn')).isDisabled()).toBe(true)
    await pressInEditor(page, 'Control+Enter')
    expect(await page.locator(dn('query-empty')).textContent()).toContain('Please open a database first')
    expect(sent.filter((r) => r.method() === 'POST')).toHaveLength(0)
  })
})

import { join } from 'node:path'
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { openDatabase, openTable, toastTexts } from './support/app'
import { type Browser, dn, launchBrowser, screenshot } from './support/browser'
import { type RunningServer, startServer } from './support/server'
import { sqlite } from './support/sqlite'

let server: RunningServer
let browser: Browser
let file: string

beforeAll(async () => {
  server = await startServer()
  file = join(server.userDir, 'sheet.db')
  sqlite(file, 'CREATE TABLE people(id INTEGER PRIMARY KEY, Name TEXT, age INTEGER);')
})

afterAll(async () => {
  await server?.stop()
})

beforeEach(async () => {
  browser = await launchBrowser()
  await openDatabase(browser.page, server.baseUrl, 'sheet.db')
})

afterEach(async () => {
  await browser?.close()
})

// A file of a million rows takes the browser a while to take in when the machine is busy.
function pick(page: Browser['page'], name: string, text: string) {
  return page
    .locator(dn('import-file-input'))
    .setInputFiles({ name, mimeType: 'text/csv', buffer: Buffer.from(text) }, { timeout: 60_000 })
}

describe('import', () => {
  it('imports a spreadsheet into a new table with the types and names shown', async () => {
    const { page } = browser
    await page.locator(dn('import-btn')).click()
    await pick(page, 'scores 2024.csv', 'player;points;note\nann;12;"first; best"\nbob;7;\n')
    const names = page.locator(dn('column-name-input'))
    await names.nth(2).waitFor()
    expect(await page.locator(dn('import-delimiter')).inputValue()).toBe(';')
    expect(await page.locator(dn('column-type-input')).nth(1).inputValue()).toBe('INTEGER')
    await names.nth(0).fill('who')
    await screenshot(page, 'import-dialog')
    await page.locator(dn('import-start-btn')).click()
    await page.locator(dn('import-dialog')).waitFor({ state: 'detached' })
    expect(sqlite(file, 'SELECT who, typeof(points), quote(note) FROM scores_2024 ORDER BY who').trim()).toBe(
      "ann|integer|'first; best'\nbob|integer|''",
    )
  })

  it('matches columns by name into an existing table', async () => {
    const { page } = browser
    await openTable(page, 'people')
    await page.locator(dn('import-btn')).click()
    await pick(page, 'people.csv', 'name,AGE,extra\ncy,30,x\ndee,41,y\n')
    await page.locator(`${dn('import-mapping-select')}[data-column="age"]`).waitFor()
    expect(await page.locator(`${dn('import-mapping-select')}[data-column="Name"]`).inputValue()).toBe('0')
    await page.locator(dn('import-start-btn')).click()
    await page.locator(dn('import-dialog')).waitFor({ state: 'detached' })
    expect(sqlite(file, 'SELECT Name, age FROM people ORDER BY Name').trim()).toBe('cy|30\ndee|41')
    await expect.poll(() => page.locator(dn('data-row')).count()).toBe(2)
  })

  it('says before an import which values a numeric column would keep as text, and how many', async () => {
    const { page } = browser
    await openTable(page, 'people')
    await page.locator(dn('import-btn')).click()
    await pick(page, 'ages.csv', 'name,age\nivy,40\njo,notanumber\nkim,n/a\nlee,\n')
    const said = page.locator(`${dn('import-misfit')}[data-column="age"]`)
    await said.waitFor()
    expect(await said.textContent()).toContain('age (INTEGER): 2 values of the first 1,000 are not numbers')
    // A text column takes anything: nothing to say of it.
    expect(await page.locator(dn('import-misfit')).count()).toBe(1)
  })

  it.each([
    // A short line may be padded or skipped; a long one only skipped.
    ['pad', 'short.csv', 'name,AGE\neve,50\nfay\n', 3, 'fay', 'eve|50\nfay|', '1 short line filled with NULL'],
    [
      'skip',
      'long.csv',
      'name,AGE\ngus,60\nhal,1,2\n',
      3,
      'hal,1,2',
      'gus|60',
      '1 line with another number of fields skipped',
    ],
  ])(
    'shows a ragged line with its number and imports nothing until told to %s it',
    async (choice, name, text, line, shown, rows, counted) => {
      const { page } = browser
      sqlite(file, 'DELETE FROM people;')
      await openTable(page, 'people')
      await page.locator(dn('import-btn')).click()
      await pick(page, name, text)
      const ragged = page.locator(`${dn('import-ragged-line')}[data-line="${line}"]`)
      await ragged.waitFor()
      expect(await ragged.locator('code').textContent()).toBe(shown)
      const start = page.locator(dn('import-start-btn'))
      expect(await start.isDisabled()).toBe(true)
      expect(await page.locator(dn('import-ragged-pad')).isDisabled()).toBe(choice === 'skip')
      await screenshot(page, `import-ragged-${choice}`)
      await page.locator(dn(`import-ragged-${choice}`)).check()
      expect(await start.isDisabled()).toBe(false)
      await start.click()
      await page.locator(dn('import-dialog')).waitFor({ state: 'detached' })
      expect(sqlite(file, 'SELECT Name, age FROM people ORDER BY Name').trim()).toBe(rows)
      expect((await toastTexts(page)).join('\n')).toContain(counted)
    },
  )

  it('runs an SQL script whole, or names the line that failed and keeps nothing', async () => {
    const { page } = browser
    await page.locator(dn('import-btn')).click()
    await pick(page, 'broken.sql', 'CREATE TABLE notes(n TEXT);\nINSERT INTO nope VALUES (1);\n')
    await page.locator(dn('import-script-note')).waitFor()
    await page.locator(dn('import-start-btn')).click()
    await expect.poll(() => page.locator(dn('import-error')).textContent()).toContain('line 2: no such table: nope')
    expect(sqlite(file, "SELECT count(*) FROM sqlite_schema WHERE name = 'notes'").trim()).toBe('0')

    await pick(
      page,
      'notes.sql',
      "BEGIN TRANSACTION;\nCREATE TABLE notes(n TEXT);\nINSERT INTO notes VALUES ('a'), ('b');\nCOMMIT;\n",
    )
    await page.locator(dn('import-start-btn')).click()
    await page.locator(dn('import-dialog')).waitFor({ state: 'detached' })
    expect(await toastTexts(page)).toContain('Ran 2 statements; 2 rows changed')
    expect(sqlite(file, 'SELECT group_concat(n) FROM notes').trim()).toBe('a,b')
    await page.locator(dn('table-link-notes')).waitFor()
  })

  it('stops a running import, which leaves no table behind', async () => {
    const { page } = browser
    // Enough rows that the run lasts well past the click.
    const lines = ['n,word']
    for (let i = 0; i < 2_000_000; i++) lines.push(`${i},w${i}`)
    await page.locator(dn('import-btn')).click()
    await pick(page, 'big.csv', lines.join('\n'))
    await page.locator(dn('column-name-input')).nth(1).waitFor()
    await page.locator(dn('import-start-btn')).click()
    await page.locator(dn('import-stop-btn')).click()
    await page.locator(dn('import-dialog')).waitFor({ state: 'detached' })
    // The server rolls back once it sees the request gone; give the run the time it would have taken.
    await page.waitForTimeout(3000)
    expect(sqlite(file, "SELECT count(*) FROM sqlite_schema WHERE name = 'big'").trim()).toBe('0')
  })
})

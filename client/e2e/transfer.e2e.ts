import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { type Browser, dn, launchBrowser, screenshot } from './support/browser'
import { type RunningServer, startServer } from './support/server'
import { sqlite } from './support/sqlite'

let server: RunningServer
let browser: Browser
let outside: string

beforeAll(async () => {
  server = await startServer()
  outside = mkdtempSync(join(tmpdir(), 'tessaly-uploads-'))
  sqlite(join(outside, 'first.db'), "CREATE TABLE t(v TEXT); INSERT INTO t VALUES ('first');")
  sqlite(join(outside, 'second.db'), "CREATE TABLE t(v TEXT); INSERT INTO t VALUES ('second');")
  sqlite(join(server.userDir, 'live.db'), "CREATE TABLE kept(v TEXT); INSERT INTO kept VALUES ('here');")
})

afterAll(async () => {
  await server?.stop()
  if (outside) rmSync(outside, { recursive: true, force: true })
})

beforeEach(async () => {
  browser = await launchBrowser()
  await browser.page.goto(server.baseUrl)
  await browser.page.locator(dn('open-database-btn')).click()
  await browser.page.locator(dn('file-entry')).first().waitFor()
})

afterEach(async () => {
  await browser?.close()
})

const entry = (page: Browser['page'], name: string) => page.locator(`${dn('file-entry')}[data-entry="${name}"]`)

function pick(page: Browser['page'], name: string, buffer: Buffer) {
  return page.locator(dn('upload-db-input')).setInputFiles({ name, mimeType: 'application/octet-stream', buffer })
}

describe('whole database files', () => {
  it('creates an empty database, opens it and downloads it', async () => {
    const { page } = browser
    await page.locator(dn('new-db-btn')).click()
    await page.locator(dn('new-db-name-input')).fill('fresh')
    await page.locator(dn('new-db-create-btn')).click()
    await entry(page, 'fresh.db').click()
    await page.locator(dn('db-overview')).waitFor()
    expect(await page.locator(dn('db-name')).textContent()).toBe('fresh.db')

    const href = await page.locator(dn('download-db-btn')).getAttribute('href')
    const head = await page.evaluate(async (url) => {
      const bytes = new Uint8Array(await (await fetch(url!)).arrayBuffer())
      return new TextDecoder().decode(bytes.slice(0, 15))
    }, href)
    expect(head).toBe('SQLite format 3')
    await screenshot(page, 'overview-download')
  })

  it('uploads a database, asks before replacing one and refuses a file that is not a database', async () => {
    const { page } = browser
    await pick(page, 'up.db', readFileSync(join(outside, 'first.db')))
    await entry(page, 'up.db').waitFor()
    expect(sqlite(join(server.userDir, 'up.db'), 'SELECT v FROM t').trim()).toBe('first')

    await pick(page, 'up.db', readFileSync(join(outside, 'second.db')))
    const confirm = page.locator(dn('dialog-confirm-btn'))
    await confirm.waitFor()
    await screenshot(page, 'upload-replace')
    await page.locator(dn('dialog-cancel-btn')).click()
    expect(sqlite(join(server.userDir, 'up.db'), 'SELECT v FROM t').trim()).toBe('first')

    await pick(page, 'up.db', readFileSync(join(outside, 'second.db')))
    await confirm.click()
    await confirm.waitFor({ state: 'detached' })
    await expect.poll(() => sqlite(join(server.userDir, 'up.db'), 'SELECT v FROM t').trim()).toBe('second')

    await pick(page, 'notes.db', Buffer.from('plain text, not a database'.repeat(40)))
    await page.locator(dn('file-picker-error')).waitFor()
    expect(await page.locator(dn('file-picker-error')).textContent()).toContain('not an SQLite database')
    expect(existsSync(join(server.userDir, 'notes.db'))).toBe(false)
    expect(sqlite(join(server.userDir, 'live.db'), 'SELECT v FROM kept').trim()).toBe('here')
  })
})

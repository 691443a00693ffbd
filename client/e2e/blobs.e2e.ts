import { join } from 'node:path'
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { columnTexts, openDatabase, openTable } from './support/app'
import { type Browser, dn, launchBrowser, screenshot } from './support/browser'
import { type RunningServer, startServer } from './support/server'
import { sqlite } from './support/sqlite'

// A valid 1×1 picture, so the browser can decode the thumbnail.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==',
  'base64',
)

let server: RunningServer
let browser: Browser
let file: string

const hexOf = (sql: string) => sqlite(file, sql).trim()

beforeAll(async () => {
  server = await startServer()
  file = join(server.userDir, 'files.db')
  sqlite(
    file,
    `CREATE TABLE files(id INTEGER PRIMARY KEY, name TEXT, data BLOB);
     INSERT INTO files VALUES (1, 'picture', x'${PNG.toString('hex')}'), (2, 'big', zeroblob(70000)),
                              (3, 'empty', NULL), (4, 'bytes', x'00ff7f80');`,
  )
})

afterAll(async () => {
  await server?.stop()
})

beforeEach(async () => {
  browser = await launchBrowser()
  await openDatabase(browser.page, server.baseUrl, 'files.db')
})

afterEach(async () => {
  await browser?.close()
})

function editRow(page: Browser['page'], index: number) {
  return page.locator(dn('data-row')).nth(index).locator(dn('edit-row-btn')).click()
}

describe('binary cells', () => {
  it('shows pictures as thumbnails and other blobs by size', async () => {
    const { page } = browser
    await openTable(page, 'files')
    const thumb = page.locator(`${dn('data-row')} td[data-column="data"] ${dn('cell-thumbnail')}`)
    await expect.poll(() => thumb.evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth)).toBe(1)
    const texts = await columnTexts(page, 'data')
    expect(texts.slice(1)).toEqual(['BLOB 68.4 KB', 'NULL', 'BLOB 4 B'])
    await screenshot(page, 'blob-grid')
  })

  it('saves an edited row without touching its blob', async () => {
    const { page } = browser
    await openTable(page, 'files')
    for (const index of [1, 3]) {
      await editRow(page, index)
      await page.locator(`${dn('edit-field')}[data-column="name"]`).fill(`renamed${index}`)
      await page.locator(dn('edit-dialog-save')).click()
      await page.locator(dn('edit-dialog')).waitFor({ state: 'detached' })
    }
    expect(hexOf('SELECT typeof(data), length(data), name FROM files WHERE id = 2')).toBe('blob|70000|renamed1')
    expect(hexOf('SELECT typeof(data), hex(data), name FROM files WHERE id = 4')).toBe('blob|00FF7F80|renamed3')
  })

  it('uploads a file into a cell, downloads it byte for byte and sets it to NULL', async () => {
    const { page } = browser
    await openTable(page, 'files')
    await editRow(page, 2)
    await page.locator(`${dn('cell-blob-upload')}[data-column="data"]`).setInputFiles({
      name: 'dot.png',
      mimeType: 'image/png',
      buffer: PNG,
    })
    const field = page.locator(`${dn('edit-blob-field')}[data-column="data"]`)
    await field.waitFor()
    // Stored with Save, not before.
    expect(hexOf('SELECT typeof(data) FROM files WHERE id = 3')).toBe('null')
    await page.locator(dn('edit-dialog-save')).click()
    await page.locator(dn('edit-dialog')).waitFor({ state: 'detached' })
    expect(hexOf('SELECT typeof(data), hex(data) FROM files WHERE id = 3')).toBe(
      `blob|${PNG.toString('hex').toUpperCase()}`,
    )
    await editRow(page, 2)
    await field.locator(dn('cell-thumbnail')).waitFor()
    await screenshot(page, 'blob-edit')
    const href = await field.locator(dn('cell-blob-download')).getAttribute('href')
    const download = await page.evaluate(async (url) => {
      const answer = await fetch(url!)
      return { type: answer.headers.get('content-type'), bytes: Array.from(new Uint8Array(await answer.arrayBuffer())) }
    }, href)
    expect(download.type).toBe('image/png')
    expect(Buffer.from(download.bytes).equals(PNG)).toBe(true)

    await page.locator(`${dn('cell-blob-null')}[data-column="data"]`).click()
    await field.waitFor({ state: 'detached' })
    await page.locator(dn('edit-dialog-save')).click()
    await page.locator(dn('edit-dialog')).waitFor({ state: 'detached' })
    expect(hexOf('SELECT typeof(data) FROM files WHERE id = 3')).toBe('null')
  })
})

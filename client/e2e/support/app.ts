import type { Page, Request } from 'playwright-core'
import { type Browser, DESKTOP, dn, launchBrowser, PHONE } from './browser'

/**
 * A browser on the application's home, in English and the given theme, at
 * desktop or phone width (a phone starts with the sidebar closed).
 */
export async function startApp(
  baseUrl: string,
  options: { phone?: boolean; theme?: 'light' | 'dark' } = {},
): Promise<Browser> {
  const browser = await launchBrowser({ viewport: options.phone ? PHONE : DESKTOP })
  await browser.page.goto(baseUrl)
  await browser.page.evaluate(
    ({ theme, phone }) => {
      localStorage.setItem('tessaly-locale', 'en-US')
      if (theme) localStorage.setItem('tessaly-theme', theme)
      if (phone) localStorage.setItem('sidebar-open', 'false')
    },
    { theme: options.theme, phone: options.phone ?? false },
  )
  return browser
}

/** Opens a database through the entry address and waits for the overview. */
export async function openDatabase(page: Page, baseUrl: string, path: string): Promise<void> {
  await page.goto(`${baseUrl}/?file=${encodeURIComponent(path)}`)
  await page.waitForURL((url) => url.pathname === '/browser')
  await page.locator(dn('db-overview')).waitFor()
}

/** Opens a table from the sidebar and waits for its first page. */
export async function openTable(page: Page, name: string): Promise<void> {
  await page.locator(dn(`nav-table-${name}`)).click()
  await page.locator(dn('data-table-body')).waitFor()
  await page.locator(dn('loading-overlay')).waitFor({ state: 'detached' })
}

/** Records the API requests the page sends whose path contains `fragment`. */
export function recordRequests(page: Page, fragment: string): Request[] {
  const seen: Request[] = []
  page.on('request', (request) => {
    if (new URL(request.url()).pathname.includes(fragment)) seen.push(request)
  })
  return seen
}

export function searchParams(request: Request): Record<string, string> {
  return Object.fromEntries(new URL(request.url()).searchParams)
}

/** The visible text of every cell of one grid column, top to bottom. */
export function columnTexts(page: Page, column: string): Promise<string[]> {
  return page
    .locator(`${dn('data-row')} td[data-column="${column}"]`)
    .evaluateAll((cells) => cells.map((c) => (c.textContent ?? '').trim()))
}

export async function toastTexts(page: Page): Promise<string[]> {
  return page.locator(dn('toast-text')).allTextContents()
}

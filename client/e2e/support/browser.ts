import { mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { type BrowserContext, chromium, type Page } from 'playwright-core'

export const SCREENSHOT_DIR = resolve(
  fileURLToPath(new URL('../..', import.meta.url)),
  '../build/test-output/screenshots',
)

export const DESKTOP = { width: 1366, height: 860 }
export const PHONE = { width: 390, height: 844 }

export interface Browser {
  context: BrowserContext
  page: Page
  close: () => Promise<void>
}

/** Debian's Chromium in a fresh profile, headless. */
export async function launchBrowser(
  options: {
    viewport?: { width: number; height: number }
    colorScheme?: 'light' | 'dark'
    locale?: string
    /** Extra Chromium switches, such as --host-resolver-rules. */
    args?: string[]
  } = {},
): Promise<Browser> {
  const profile = mkdtempSync(join(tmpdir(), 'tessaly-chromium-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM_BIN ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...(options.args ?? []),
    ],
    viewport: options.viewport ?? DESKTOP,
    colorScheme: options.colorScheme ?? 'light',
    locale: options.locale ?? 'en-US',
    acceptDownloads: true,
  })
  context.setDefaultTimeout(15_000)
  // Every screen a test visits also checks the page's content policy: what
  // the policy blocks is reported on the console and fails the test at close.
  const blocked: string[] = []
  const watch = (p: Page) =>
    p.on('console', (message) => {
      if (message.text().includes('Content Security Policy')) blocked.push(message.text())
    })
  context.pages().forEach(watch)
  context.on('page', watch)
  const page = context.pages()[0] ?? (await context.newPage())
  return {
    context,
    page,
    async close() {
      await context.close()
      rmSync(profile, { recursive: true, force: true })
      if (blocked.length) throw new Error(`the content policy blocked:\n${blocked.join('\n')}`)
    },
  }
}

export async function screenshot(page: Page, name: string): Promise<void> {
  mkdirSync(SCREENSHOT_DIR, { recursive: true })
  await page.screenshot({ path: join(SCREENSHOT_DIR, `${name}.png`), fullPage: false })
}

/** A locator for a data-name identifier. */
export const dn = (name: string) => `[data-name="${name.replace(/(["\\])/g, '\\$1')}"]`

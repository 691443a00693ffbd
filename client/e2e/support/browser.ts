import { mkdirSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { type BrowserContext, type Browser as Chromium, chromium, type Page } from 'playwright-core'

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

// One Chromium per worker and set of switches: starting it is most of a
// test's set-up, a fresh context (profile) per test is not. Debian's headless
// build of Chromium (the same engine and version as /usr/bin/chromium) does
// the same page in less than half the processor time of the full browser;
// CHROMIUM_BIN names another.
const running = new Map<string, Promise<Chromium>>()

function chromiumWith(args: string[]): Promise<Chromium> {
  const key = args.join(' ')
  let browser = running.get(key)
  if (!browser) {
    browser = chromium.launch({
      executablePath: process.env.CHROMIUM_BIN ?? '/usr/bin/chromium-headless-shell',
      headless: true,
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        ...args,
      ],
    })
    running.set(key, browser)
  }
  return browser
}

/** Debian's Chromium, headless, in a fresh context (nothing kept from another test). */
export async function launchBrowser(
  options: {
    viewport?: { width: number; height: number }
    colorScheme?: 'light' | 'dark'
    locale?: string
    /** Extra Chromium switches, such as --host-resolver-rules. */
    args?: string[]
  } = {},
): Promise<Browser> {
  const context = await (
    await chromiumWith(options.args ?? [])
  ).newContext({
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

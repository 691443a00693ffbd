import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { type Browser, dn, launchBrowser, screenshot } from './support/browser'
import { type FakeProvider, startFakeProvider } from './support/identityProvider'
import { freePort, type RunningServer, startServer } from './support/server'

// A home server reached by name over plain http, and a provider with the
// OpenID Connect defaults: only "sub" in the ID token, the name at the
// userinfo endpoint, PKCE required, endpoints found through discovery.
const HOST = 'tessaly.home.arpa'

let provider: FakeProvider
let server: RunningServer
let browser: Browser | undefined
let home: string

beforeAll(async () => {
  provider = await startFakeProvider(
    { sub: 'u-42', name: 'Harriet Home', email: 'harriet@example.org' },
    { requirePkce: true, idTokenClaims: {}, discovery: true },
  )
  const port = await freePort()
  home = `http://${HOST}:${port}`
  server = await startServer({
    auth: true,
    port,
    env: {
      OIDC_CLIENT_ID: 'tessaly',
      OIDC_CLIENT_SECRET: 'secret',
      OIDC_ISSUER_URI: provider.url,
      OIDC_REDIRECT_URL: `${home}/auth/callback`,
    },
  })
})

afterAll(async () => {
  await server?.stop()
  await provider?.close()
})

afterEach(async () => {
  await browser?.close()
  browser = undefined
})

function open(options: { colorScheme?: 'light' | 'dark'; locale?: string } = {}): Promise<Browser> {
  return launchBrowser({
    ...options,
    args: [`--host-resolver-rules=MAP ${HOST} 127.0.0.1`, '--disable-features=HttpsUpgrades'],
  })
}

describe('sign-in over plain http on a home network', () => {
  it('signs in with the name from userinfo, and signs out at the provider too', async () => {
    browser = await open()
    const { page, context } = browser
    await page.goto(home)
    await page.locator(dn('login-btn')).click()
    await page.locator(dn('welcome-greeting')).waitFor()
    expect(await page.locator(dn('welcome-greeting')).textContent()).toBe('Hello, Harriet Home')
    expect(await page.locator(dn('user-name-btn')).textContent()).toContain('Harriet Home')
    expect(new URL(page.url()).host).toBe(new URL(home).host)

    const [cookie] = (await context.cookies(home)).filter((c) => c.name === 'tessaly_session')
    expect(cookie).toMatchObject({ secure: false, httpOnly: true, sameSite: 'Lax' })
    const [authorization] = provider.authorizations
    expect(authorization.get('code_challenge_method')).toBe('S256')
    expect(provider.refusals).toEqual([])
    expect(server.log()).toContain('Warning: OIDC_REDIRECT_URL is plain http')

    await page.locator(dn('logout-btn')).click()
    await page.locator(dn('home-unauthenticated')).waitFor()
    expect(page.url()).toBe(`${home}/`)
    expect(provider.signOuts).toHaveLength(1)
    expect(provider.signOuts[0].get('post_logout_redirect_uri')).toBe(`${home}/`)
    expect(provider.signOuts[0].get('id_token_hint')?.split('.')).toHaveLength(3)
    expect((await context.cookies(home)).filter((c) => c.name === 'tessaly_session')).toEqual([])
  })

  it('explains a failed sign-in in plain words and recovers with "Try again"', async () => {
    browser = await open()
    const { page } = browser
    const answer = await page.goto(`${home}/auth/callback?code=stale&state=already-used`)
    expect(answer?.status()).toBe(400)
    const title = page.locator(`${dn('auth-error-title')}:visible`)
    expect(await title.textContent()).toBe('This sign-in has expired')
    expect(await page.locator(`${dn('auth-error-message')}:visible`).textContent()).toContain('start the sign-in again')
    expect(await page.locator(`${dn('auth-error-home')}:visible`).getAttribute('href')).toBe('/')
    await page.locator(`${dn('auth-error-retry')}:visible`).click()
    await page.locator(dn('welcome-greeting')).waitFor()
    expect(await page.locator(dn('welcome-greeting')).textContent()).toBe('Hello, Harriet Home')
  })

  it.each([
    ['light', 'en-US'],
    ['dark', 'en-US'],
    ['light', 'zh-CN'],
    ['dark', 'zh-CN'],
  ] as const)('shows the sign-in and error pages in %s, %s', async (colorScheme, locale) => {
    browser = await open({ colorScheme, locale })
    const { page } = browser
    await page.goto(home)
    await page.locator(dn('login-btn')).waitFor()
    await screenshot(page, `signin-${colorScheme}-${locale}`)

    await page.goto(`${home}/auth/callback?error=access_denied`)
    const title = page.locator(`${dn('auth-error-title')}:visible`)
    expect(await title.textContent()).toBe(locale === 'zh-CN' ? '登录已取消' : 'Sign-in was cancelled')
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor)
    expect(background).toBe(colorScheme === 'dark' ? 'rgb(17, 24, 39)' : 'rgb(248, 250, 252)')
    await screenshot(page, `signin-error-${colorScheme}-${locale}`)

    // A language chosen in the app wins over the browser's.
    await page.evaluate((l) => localStorage.setItem('tessaly-locale', l), locale === 'zh-CN' ? 'en-US' : 'zh-CN')
    await page.reload()
    expect(await title.textContent()).toBe(locale === 'zh-CN' ? 'Sign-in was cancelled' : '登录已取消')
  })
})

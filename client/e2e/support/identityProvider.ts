import { createServer, type Server } from 'node:http'
import { freePort } from './server'

export interface FakeProvider {
  url: string
  /** Authorization codes handed out and exchanged, for checks. */
  exchanged: string[]
  close: () => Promise<void>
}

/**
 * A minimal OpenID Connect provider on loopback: /authorize sends the
 * browser straight back with a code, /token trades it for an access token
 * (no ID token, so the server asks /userinfo), /userinfo names the user.
 */
export async function startFakeProvider(claims: Record<string, unknown>): Promise<FakeProvider> {
  const port = await freePort()
  const exchanged: string[] = []
  const server: Server = createServer((req, res) => {
    const url = new URL(req.url ?? '/', `http://127.0.0.1:${port}`)
    if (req.method === 'GET' && url.pathname === '/authorize') {
      const back = new URL(url.searchParams.get('redirect_uri') ?? '')
      back.searchParams.set('code', 'code-1')
      back.searchParams.set('state', url.searchParams.get('state') ?? '')
      res.writeHead(302, { Location: back.toString() }).end()
      return
    }
    if (req.method === 'POST' && url.pathname === '/token') {
      let body = ''
      req.on('data', (chunk: Buffer) => (body += chunk.toString()))
      req.on('end', () => {
        const form = new URLSearchParams(body)
        exchanged.push(form.get('code') ?? '')
        const ok = form.get('code') === 'code-1' && form.get('grant_type') === 'authorization_code'
        res
          .writeHead(ok ? 200 : 400, { 'Content-Type': 'application/json' })
          .end(ok ? '{"access_token":"token-1","token_type":"Bearer","expires_in":3600}' : '{"error":"invalid_grant"}')
      })
      return
    }
    if (req.method === 'GET' && url.pathname === '/userinfo') {
      const ok = req.headers.authorization === 'Bearer token-1'
      res.writeHead(ok ? 200 : 401, { 'Content-Type': 'application/json' }).end(ok ? JSON.stringify(claims) : '{}')
      return
    }
    res.writeHead(404).end()
  })
  await new Promise<void>((ok) => server.listen(port, '127.0.0.1', ok))
  return {
    url: `http://127.0.0.1:${port}`,
    exchanged,
    close: () => new Promise((ok) => server.close(() => ok())),
  }
}

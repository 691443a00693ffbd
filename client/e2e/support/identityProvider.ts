import { createHash, generateKeyPairSync, sign } from 'node:crypto'
import { createServer, type Server } from 'node:http'
import { freePort } from './server'

export interface FakeProvider {
  url: string
  /** Authorization codes handed out and exchanged, for checks. */
  exchanged: string[]
  /** Query parameters of every authorization request. */
  authorizations: URLSearchParams[]
  /** Query parameters of every end-session request. */
  signOuts: URLSearchParams[]
  /** Why a token or userinfo request was refused, in order. */
  refusals: string[]
  close: () => Promise<void>
}

export interface ProviderOptions {
  /** Refuse a code exchange without the S256 verifier of its challenge. */
  requirePkce?: boolean
  /**
   * Claims of the ID token besides "sub" and the echoed nonce; without
   * this, the token reply carries no ID token at all.
   */
  idTokenClaims?: Record<string, unknown>
  /**
   * Serve /.well-known/openid-configuration (with an end-session endpoint)
   * and publish a signing key at /jwks: the ID tokens are then signed (RS256).
   */
  discovery?: boolean
}

const base64Url = (data: string | Buffer) => Buffer.from(data).toString('base64url')

/**
 * A minimal OpenID Connect provider on loopback: /authorize sends the
 * browser straight back with a fresh single-use code, /token trades it
 * (checking PKCE when a challenge was sent), /userinfo names the user, and,
 * with `discovery`, /.well-known/openid-configuration and /logout.
 */
export async function startFakeProvider(
  claims: Record<string, unknown>,
  options: ProviderOptions = {},
): Promise<FakeProvider> {
  const port = await freePort()
  const issuer = `http://127.0.0.1:${port}`
  const exchanged: string[] = []
  const authorizations: URLSearchParams[] = []
  const signOuts: URLSearchParams[] = []
  const refusals: string[] = []
  const grants = new Map<string, URLSearchParams>()
  const tokens = new Set<string>()
  let next = 0
  const { publicKey, privateKey } = generateKeyPairSync('rsa', { modulusLength: 2048 })
  const jwk = { ...publicKey.export({ format: 'jwk' }), kid: 'e2e-key', use: 'sig', alg: 'RS256' }
  const signed = (payload: Record<string, unknown>) => {
    const input = `${base64Url(JSON.stringify({ alg: 'RS256', kid: jwk.kid, typ: 'JWT' }))}.${base64Url(JSON.stringify(payload))}`
    return `${input}.${base64Url(sign('sha256', Buffer.from(input), privateKey))}`
  }

  const json = (res: import('node:http').ServerResponse, status: number, body: unknown) =>
    res.writeHead(status, { 'Content-Type': 'application/json' }).end(JSON.stringify(body))
  const refuse = (res: import('node:http').ServerResponse, status: number, why: string) => {
    refusals.push(why)
    json(res, status, { error: 'invalid_grant', error_description: why })
  }

  const server: Server = createServer((req, res) => {
    const url = new URL(req.url ?? '/', issuer)
    if (req.method === 'GET' && url.pathname === '/.well-known/openid-configuration' && options.discovery) {
      json(res, 200, {
        issuer,
        authorization_endpoint: `${issuer}/authorize`,
        token_endpoint: `${issuer}/token`,
        userinfo_endpoint: `${issuer}/userinfo`,
        end_session_endpoint: `${issuer}/logout`,
        jwks_uri: `${issuer}/jwks`,
        response_types_supported: ['code'],
        code_challenge_methods_supported: ['S256'],
        token_endpoint_auth_methods_supported: ['client_secret_basic', 'client_secret_post'],
      })
      return
    }
    if (req.method === 'GET' && url.pathname === '/jwks' && options.discovery) {
      json(res, 200, { keys: [jwk] })
      return
    }
    if (req.method === 'GET' && url.pathname === '/authorize') {
      authorizations.push(url.searchParams)
      const code = `code-${++next}`
      grants.set(code, url.searchParams)
      const back = new URL(url.searchParams.get('redirect_uri') ?? '')
      back.searchParams.set('code', code)
      back.searchParams.set('state', url.searchParams.get('state') ?? '')
      res.writeHead(302, { Location: back.toString() }).end()
      return
    }
    if (req.method === 'POST' && url.pathname === '/token') {
      let body = ''
      req.on('data', (chunk: Buffer) => (body += chunk.toString()))
      req.on('end', () => {
        const form = new URLSearchParams(body)
        const code = form.get('code') ?? ''
        exchanged.push(code)
        const grant = grants.get(code)
        grants.delete(code)
        if (!grant || form.get('grant_type') !== 'authorization_code') return refuse(res, 400, 'unknown or used code')
        const challenge = grant.get('code_challenge')
        if (options.requirePkce && (!challenge || grant.get('code_challenge_method') !== 'S256')) {
          return refuse(res, 400, 'PKCE required')
        }
        const verifier = form.get('code_verifier') ?? ''
        if (challenge && base64Url(createHash('sha256').update(verifier).digest()) !== challenge) {
          return refuse(res, 400, 'code_verifier does not match')
        }
        const accessToken = `token-${code}`
        tokens.add(accessToken)
        const reply: Record<string, unknown> = { access_token: accessToken, token_type: 'Bearer', expires_in: 3600 }
        if (options.idTokenClaims) {
          const payload = { sub: claims.sub, nonce: grant.get('nonce') ?? undefined, ...options.idTokenClaims }
          if (options.discovery) {
            const now = Math.floor(Date.now() / 1000)
            reply.id_token = signed({
              ...payload,
              iss: issuer,
              aud: grant.get('client_id') ?? '',
              iat: now,
              exp: now + 300,
            })
          } else {
            reply.id_token = `${base64Url('{"alg":"none"}')}.${base64Url(JSON.stringify(payload))}.sig`
          }
        }
        json(res, 200, reply)
      })
      return
    }
    if (req.method === 'GET' && url.pathname === '/userinfo') {
      const token = (req.headers.authorization ?? '').replace(/^Bearer /, '')
      if (!tokens.has(token)) return refuse(res, 401, 'unknown access token')
      json(res, 200, claims)
      return
    }
    if (req.method === 'GET' && url.pathname === '/logout' && options.discovery) {
      signOuts.push(url.searchParams)
      const back = url.searchParams.get('post_logout_redirect_uri')
      if (back) res.writeHead(302, { Location: back }).end()
      else res.writeHead(200, { 'Content-Type': 'text/plain' }).end('signed out')
      return
    }
    res.writeHead(404).end()
  })
  await new Promise<void>((ok) => server.listen(port, '127.0.0.1', ok))
  return {
    url: issuer,
    exchanged,
    authorizations,
    signOuts,
    refusals,
    close: () => new Promise((ok) => server.close(() => ok())),
  }
}

import { vi } from 'vitest'

export interface Call {
  method: string
  url: string
  body: string | undefined
  headers: Record<string, string>
  credentials: RequestCredentials | undefined
  signal: AbortSignal | undefined
}

export type Handler = (call: Call) => Response | Promise<Response>

/** A JSON answer written exactly as given (so big integers keep their digits). */
export function jsonResponse(text: string, status = 200): Response {
  return new Response(text, { status, headers: { 'Content-Type': 'application/json' } })
}

/**
 * Replaces fetch with a handler that sees every call; the calls are recorded
 * in order. An aborted signal rejects the way the browser does.
 */
export function installFetch(handler: Handler): Call[] {
  const calls: Call[] = []
  vi.stubGlobal(
    'fetch',
    vi.fn(async (input: RequestInfo | URL, init: RequestInit = {}) => {
      const call: Call = {
        method: init.method ?? 'GET',
        url: String(input),
        body: typeof init.body === 'string' ? init.body : undefined,
        headers: { ...((init.headers as Record<string, string> | undefined) ?? {}) },
        credentials: init.credentials,
        signal: init.signal ?? undefined,
      }
      calls.push(call)
      const signal = init.signal
      if (signal?.aborted) throw new DOMException('The operation was aborted.', 'AbortError')
      const answer = handler(call)
      if (!signal) return answer
      return new Promise<Response>((resolve, reject) => {
        signal.addEventListener('abort', () => reject(new DOMException('The operation was aborted.', 'AbortError')))
        Promise.resolve(answer).then(resolve, reject)
      })
    }),
  )
  return calls
}

/** Routes by "METHOD path" (path without the query string). */
export function routes(table: Record<string, (call: Call) => Response | Promise<Response>>): Handler {
  return (call) => {
    const path = call.url.split('?')[0]
    const route = table[`${call.method} ${path}`]
    if (!route) return jsonResponse(`{"error":"no route for ${call.method} ${path}"}`, 404)
    return route(call)
  }
}

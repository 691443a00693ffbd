import { parseJson, stringifyJson } from './json'
import { serverErrorText, translate } from '@/i18n'
import type { EditConflict } from './types'

/** The one error every failed API call produces: the message, the HTTP status and the server's code. */
export class ApiError extends Error {
  readonly status: number
  readonly code: string | undefined
  /** The item of a batch the error concerns ("updates[3]"), when the answer names one. */
  readonly item: string | undefined
  /** EDIT_CONFLICT: the columns the file holds other values of than the user saw. */
  readonly conflicts: EditConflict[]

  constructor(message: string, status: number, code?: string, item?: string, conflicts: EditConflict[] = []) {
    super(message)
    this.name = 'ApiError'
    this.status = status
    this.code = code
    this.item = item
    this.conflicts = conflicts
  }
}

/** Same-origin API; the prefix is empty so the session cookie goes along. */
export const API_BASE = ''

/**
 * The message of an error answer: the body's "error" (in the interface's
 * language when its "code" is one the catalogue knows), else its "message",
 * else the generic text with the status code (also for bodies that are not
 * JSON, such as a proxy's HTML page).
 */
export async function errorFromResponse(response: Response): Promise<ApiError> {
  let message = ''
  let code: string | undefined
  let item: string | undefined
  let conflicts: EditConflict[] = []
  try {
    const body = parseJson(await response.text())
    if (body && typeof body === 'object') {
      const fields = body as { error?: unknown; message?: unknown; code?: unknown; item?: unknown }
      const { error, message: alt, code: given } = fields
      if (typeof given === 'string' && given) code = given
      if (typeof fields.item === 'string') item = fields.item
      if (Array.isArray((body as { conflicts?: unknown }).conflicts)) {
        conflicts = (body as { conflicts: EditConflict[] }).conflicts
      }
      if (typeof error === 'string' && error) message = serverErrorText(code, error)
      else if (typeof alt === 'string' && alt) message = alt
    }
  } catch {
    // Not JSON: fall through to the generic text.
  }
  const text = message || translate('errors.requestFailed', { status: response.status })
  return new ApiError(text, response.status, code, item, conflicts)
}

/** What a request carries: a value sent as JSON, or bytes sent as they are. */
export type RequestBody = { json: unknown } | { bytes: Blob }

/**
 * Sends one API request and returns the answer of a success, unread, for
 * callers that take bytes or a stream; non-2xx answers throw ApiError;
 * network failures and aborts surface as the browser's own errors. `path`
 * is below API_BASE, or a whole address that already starts with it.
 */
export async function apiResponse(
  method: string,
  path: string,
  body?: RequestBody,
  signal?: AbortSignal,
): Promise<Response> {
  const init: RequestInit = { method, credentials: 'include' }
  if (body && 'json' in body) {
    init.headers = { 'Content-Type': 'application/json' }
    init.body = stringifyJson(body.json)
  } else if (body) {
    init.headers = { 'Content-Type': 'application/octet-stream' }
    init.body = body.bytes
  }
  if (signal) init.signal = signal
  const response = await fetch(API_BASE + path, init)
  if (!response.ok) throw await errorFromResponse(response)
  return response
}

/**
 * Sends one API request. A body, when given, is sent as JSON with its content
 * type; 204 yields undefined, any other success the parsed JSON answer (big
 * integers kept exact). Errors as for apiResponse.
 */
export async function apiRequest<T>(method: string, path: string, body?: unknown, signal?: AbortSignal): Promise<T> {
  const response = await apiResponse(method, path, body === undefined ? undefined : { json: body }, signal)
  return answerOf<T>(response)
}

/** The same for a body of bytes (a file, a piece of one). */
export async function apiSendBytes<T>(method: string, path: string, bytes: Blob, signal?: AbortSignal): Promise<T> {
  return answerOf<T>(await apiResponse(method, path, { bytes }, signal))
}

async function answerOf<T>(response: Response): Promise<T> {
  if (response.status === 204) return undefined as T
  const text = await response.text()
  return (text ? parseJson(text) : undefined) as T
}

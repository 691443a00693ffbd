import { eventsUrl } from './index'
import type { ChangeNotice } from './types'

export type ChangeListener = (notice: ChangeNotice) => void

// Before a stream the browser gave up on is opened again. The browser itself
// retries a dropped stream (the server asks for 2 s) and resumes with
// Last-Event-ID; it gives up only on an answer that is not a stream.
const REOPEN_AFTER_MS = 3000

/** A notice that tells every screen to read what it shows again. */
export const UNKNOWN_CHANGE: ChangeNotice = { seq: 0, at: 0, tables: [], outside: true, schema: true }

interface Stream {
  source: EventSource | null
  listeners: Set<ChangeListener>
  reopen: ReturnType<typeof setTimeout> | null
}

// One stream per database however many screens and stores follow it.
const streams = new Map<string, Stream>()

function dispatch(stream: Stream, notice: ChangeNotice): void {
  for (const listener of [...stream.listeners]) {
    try {
      listener(notice)
    } catch (e) {
      // One screen's failure must not keep the others from hearing.
      console.error(e)
    }
  }
}

function parseNotice(text: string): ChangeNotice | null {
  try {
    const data = JSON.parse(text) as Partial<ChangeNotice>
    return {
      seq: Number(data.seq ?? 0),
      at: Number(data.at ?? 0),
      tables: Array.isArray(data.tables) ? data.tables.filter((t): t is string => typeof t === 'string') : [],
      outside: data.outside === true,
      schema: data.schema === true,
    }
  } catch {
    return null
  }
}

function open(dbId: string, stream: Stream, fresh: boolean): void {
  const source = new EventSource(eventsUrl(dbId), { withCredentials: true })
  stream.source = source
  // A stream opened anew carries no resume token: what happened while none
  // was open is unknown, so the first hello stands for one change of anything.
  let owesRefresh = fresh
  source.addEventListener('hello', () => {
    if (!owesRefresh) return
    owesRefresh = false
    dispatch(stream, UNKNOWN_CHANGE)
  })
  source.addEventListener('change', (event) => {
    const notice = parseNotice((event as MessageEvent<string>).data)
    if (notice) dispatch(stream, notice)
  })
  source.addEventListener('error', () => {
    if (source.readyState !== EventSource.CLOSED || stream.source !== source) return
    source.close()
    stream.source = null
    stream.reopen = setTimeout(() => {
      stream.reopen = null
      if (streams.get(dbId) === stream) open(dbId, stream, true)
    }, REOPEN_AFTER_MS)
  })
}

/**
 * Hears the change notices of a database: the first subscriber opens its
 * stream, the last one to leave closes it. Returns the unsubscribe call.
 */
export function subscribeChanges(dbId: string, listener: ChangeListener): () => void {
  let stream = streams.get(dbId)
  if (!stream) {
    stream = { source: null, listeners: new Set(), reopen: null }
    streams.set(dbId, stream)
    open(dbId, stream, false)
  }
  const own = stream
  own.listeners.add(listener)
  return () => {
    own.listeners.delete(listener)
    if (own.listeners.size > 0 || streams.get(dbId) !== own) return
    streams.delete(dbId)
    own.source?.close()
    if (own.reopen) clearTimeout(own.reopen)
  }
}

/** How many databases have a stream open (or about to reopen one). */
export function openStreams(): number {
  return streams.size
}

/** Whether a notice may concern a table: commits of other programs and unknown tables may touch any. */
export function concerns(notice: ChangeNotice, table: string): boolean {
  return notice.outside || notice.tables.length === 0 || notice.tables.includes(table)
}

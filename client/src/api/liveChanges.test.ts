import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { ChangeNotice } from './types'
import { concerns, openStreams, subscribeChanges, UNKNOWN_CHANGE } from './liveChanges'

// The browser's EventSource cannot reach a server here; this stand-in records
// what was opened and lets a test play the server's side of the stream.
class FakeSource extends EventTarget {
  static CONNECTING = 0
  static OPEN = 1
  static CLOSED = 2
  static opened: FakeSource[] = []
  readyState = FakeSource.CONNECTING
  closed = false
  constructor(readonly url: string) {
    super()
    FakeSource.opened.push(this)
  }
  close(): void {
    this.closed = true
    this.readyState = FakeSource.CLOSED
  }
  send(type: string, data = '{}'): void {
    this.dispatchEvent(new MessageEvent(type, { data }))
  }
  fail(readyState: number): void {
    this.readyState = readyState
    this.dispatchEvent(new Event('error'))
  }
}

beforeEach(() => {
  FakeSource.opened = []
  vi.stubGlobal('EventSource', FakeSource)
  vi.useFakeTimers()
})

afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

const change = (fields: Partial<ChangeNotice>) => JSON.stringify({ seq: 4, at: 1, tables: [], ...fields })

describe('change notices', () => {
  it('opens one stream per database however many listen, and closes it with the last', () => {
    const heard: string[] = []
    const stopA = subscribeChanges('db1', (n) => heard.push(`a:${n.tables.join()}`))
    const stopB = subscribeChanges('db1', (n) => heard.push(`b:${n.tables.join()}`))
    const stopC = subscribeChanges('db 2', () => heard.push('c'))
    expect(FakeSource.opened.map((s) => s.url)).toEqual(['/api/databases/db1/events', '/api/databases/db%202/events'])
    const [one, two] = FakeSource.opened
    one!.send('hello')
    one!.send('change', change({ tables: ['users'] }))
    expect(heard).toEqual(['a:users', 'b:users'])
    stopA()
    stopA() // a second call is harmless
    expect(one!.closed).toBe(false)
    stopB()
    expect(one!.closed).toBe(true)
    expect(openStreams()).toBe(1)
    stopC()
    expect(two!.closed).toBe(true)
    expect(openStreams()).toBe(0)
  })

  it('leaves a dropped stream to the browser, and reopens one it gave up on with one refresh', () => {
    const heard: ChangeNotice[] = []
    const stop = subscribeChanges('db1', (n) => heard.push(n))
    const first = FakeSource.opened[0]!
    first.send('hello')
    first.fail(FakeSource.CONNECTING) // the browser retries with Last-Event-ID itself
    vi.advanceTimersByTime(10_000)
    expect(FakeSource.opened).toHaveLength(1)

    first.fail(FakeSource.CLOSED)
    expect(FakeSource.opened).toHaveLength(1)
    vi.advanceTimersByTime(3000)
    expect(FakeSource.opened).toHaveLength(2)
    const second = FakeSource.opened[1]!
    second.send('hello')
    second.send('hello')
    expect(heard).toEqual([UNKNOWN_CHANGE])

    second.fail(FakeSource.CLOSED)
    stop()
    vi.advanceTimersByTime(10_000)
    expect(FakeSource.opened).toHaveLength(2)
  })

  it('reads the fields of a change and ignores what is not JSON; one failing listener does not silence others', () => {
    const heard: ChangeNotice[] = []
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    const stopBad = subscribeChanges('db1', () => {
      throw new Error('boom')
    })
    const stop = subscribeChanges('db1', (n) => heard.push(n))
    const source = FakeSource.opened[0]!
    source.send('change', 'not json')
    source.send(
      'change',
      change({ tables: ['a', 3 as unknown as string], outside: true, schema: 1 as unknown as boolean }),
    )
    expect(heard).toEqual([{ seq: 4, at: 1, tables: ['a'], outside: true, schema: false }])
    expect(errors).toHaveBeenCalledOnce()
    stop()
    stopBad()
  })

  it.each<[string, Partial<ChangeNotice>, boolean]>([
    ['a write to the table', { tables: ['users'] }, true],
    ['a write to another table', { tables: ['orders'] }, false],
    ['unknown tables', { tables: [] }, true],
    ['another program', { tables: ['orders'], outside: true }, true],
  ])('says whether %s concerns a table', (_, fields, expected) => {
    expect(concerns({ ...UNKNOWN_CHANGE, outside: false, ...fields }, 'users')).toBe(expected)
  })
})

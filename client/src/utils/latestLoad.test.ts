import { describe, expect, it } from 'vitest'
import { latestLoad } from './latestLoad'

function deferred<T>() {
  let resolve!: (value: T) => void
  let reject!: (e: unknown) => void
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok
    reject = fail
  })
  return { promise, resolve, reject }
}

describe('latestLoad', () => {
  it('drops an early answer that arrives after a newer one, and aborts it', async () => {
    const loads = latestLoad()
    const applied: string[] = []
    const slow = deferred<string>()
    const fast = deferred<string>()
    let firstSignal: AbortSignal | undefined
    const first = loads.run(
      (signal) => {
        firstSignal = signal
        return slow.promise
      },
      (v) => applied.push(v),
    )
    const second = loads.run(
      () => fast.promise,
      (v) => applied.push(v),
    )
    expect(firstSignal?.aborted).toBe(true)
    fast.resolve('new')
    slow.resolve('old')
    expect(await second).toBe(true)
    expect(await first).toBe(false)
    expect(applied).toEqual(['new'])
  })

  it('throws the newest failure only, and cancel drops the load in flight', async () => {
    const loads = latestLoad()
    const stale = deferred<string>()
    const first = loads.run(
      () => stale.promise,
      () => {},
    )
    const failing = loads.run(
      () => Promise.reject(new Error('boom')),
      () => {},
    )
    stale.reject(new Error('aborted'))
    expect(await first).toBe(false)
    await expect(failing).rejects.toThrow('boom')

    const applied: string[] = []
    const pending = deferred<string>()
    const cancelled = loads.run(
      () => pending.promise,
      (v) => applied.push(v),
    )
    loads.cancel()
    pending.resolve('late')
    expect(await cancelled).toBe(false)
    expect(applied).toEqual([])
  })
})

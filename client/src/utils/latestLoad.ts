/**
 * Loads of which only the newest counts: starting a load aborts the one
 * before it, and an answer (or a failure) that arrives after a newer load
 * started is dropped, so a slow early answer never lands over a fresh one.
 */
export interface LatestLoad {
  /**
   * Runs `load` and hands its value to `apply`, unless a newer load started
   * meanwhile. Resolves true when applied, false when superseded; a failure
   * of the newest load is thrown.
   */
  run<T>(load: (signal: AbortSignal) => Promise<T>, apply: (value: T) => void): Promise<boolean>
  /** Drops the load in flight (a screen that closes). */
  cancel(): void
}

export function latestLoad(): LatestLoad {
  let current: AbortController | null = null
  return {
    async run(load, apply) {
      current?.abort()
      const mine = new AbortController()
      current = mine
      try {
        const value = await load(mine.signal)
        if (current !== mine) return false
        apply(value)
        return true
      } catch (e) {
        if (current !== mine) return false
        throw e
      } finally {
        if (current === mine) current = null
      }
    },
    cancel() {
      current?.abort()
      current = null
    },
  }
}

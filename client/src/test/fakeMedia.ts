import { vi } from 'vitest'

/** A controllable matchMedia: `set(query, matches)` changes a query and notifies its listeners. */
export function installMatchMedia(initial: Record<string, boolean> = {}) {
  const state = new Map<string, boolean>(Object.entries(initial))
  const listeners = new Map<string, Set<(event: MediaQueryListEvent) => void>>()
  vi.stubGlobal(
    'matchMedia',
    vi.fn((query: string) => ({
      get matches() {
        return state.get(query) ?? false
      },
      media: query,
      addEventListener: (_type: string, fn: (event: MediaQueryListEvent) => void) => {
        if (!listeners.has(query)) listeners.set(query, new Set())
        listeners.get(query)!.add(fn)
      },
      removeEventListener: (_type: string, fn: (event: MediaQueryListEvent) => void) => {
        listeners.get(query)?.delete(fn)
      },
    })),
  )
  return {
    set(query: string, matches: boolean) {
      state.set(query, matches)
      for (const fn of listeners.get(query) ?? []) fn({ matches, media: query } as MediaQueryListEvent)
    },
    listenerCount(query: string) {
      return listeners.get(query)?.size ?? 0
    },
  }
}

import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { useNotificationStore } from './notification'

beforeEach(() => {
  setActivePinia(createPinia())
  vi.useFakeTimers()
})

afterEach(() => vi.useRealTimers())

describe('notification store', () => {
  it('numbers toasts from 1 in push order with type info by default', () => {
    const store = useNotificationStore()
    expect(store.push('a')).toBe(1)
    expect(store.push('b', 'error')).toBe(2)
    expect(store.messages.map((m) => [m.id, m.type, m.text])).toEqual([
      [1, 'info', 'a'],
      [2, 'error', 'b'],
    ])
  })

  it('removes an auto-dismissed toast after 5000 ms and keeps a sticky one', () => {
    const store = useNotificationStore()
    store.push('gone', 'success')
    store.push('stays', 'warning', false)
    vi.advanceTimersByTime(4999)
    expect(store.messages).toHaveLength(2)
    vi.advanceTimersByTime(1)
    expect(store.messages.map((m) => m.text)).toEqual(['stays'])
  })

  it('cancels the timer of a toast dismissed by hand', () => {
    const store = useNotificationStore()
    const id = store.push('x')
    store.push('y')
    expect(vi.getTimerCount()).toBe(2)
    store.remove(id)
    expect(vi.getTimerCount()).toBe(1)
    expect(store.messages.map((m) => m.text)).toEqual(['y'])
    expect(store.push('z')).toBe(3)
  })
})

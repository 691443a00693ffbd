import { type InjectionKey, inject, provide, reactive, readonly } from 'vue'

export const NAME_CLICKS_TO_REVEAL = 5

interface NameClicks {
  count: number
  revealed: boolean
}

const KEY: InjectionKey<{ state: Readonly<NameClicks>; click: () => void }> = Symbol('name-clicks')

/**
 * The user-name click counter and the page-wide flag it raises on the fifth
 * click. Owned by the layout, which lives as long as the page, so neither
 * goes back until a reload.
 */
export function provideNameClicks() {
  const state = reactive<NameClicks>({ count: 0, revealed: false })
  const value = {
    state: readonly(state),
    click() {
      state.count += 1
      if (state.count >= NAME_CLICKS_TO_REVEAL) state.revealed = true
    },
  }
  provide(KEY, value)
  return value
}

export function useNameClicks() {
  const value = inject(KEY, null)
  if (!value) throw new Error('useNameClicks needs provideNameClicks in an ancestor')
  return value
}

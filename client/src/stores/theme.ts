import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { THEME_KEY, local, readStorage, writeStorage } from '@/utils/storage'

export type ThemeMode = 'light' | 'dark' | 'auto'
export const THEME_MODES: readonly ThemeMode[] = ['light', 'dark', 'auto']
const DARK_QUERY = '(prefers-color-scheme: dark)'

export function isThemeMode(value: unknown): value is ThemeMode {
  return typeof value === 'string' && (THEME_MODES as readonly string[]).includes(value)
}

/** light → dark → auto → light; anything unknown moves to light. */
export function nextThemeMode(mode: string): ThemeMode {
  switch (mode) {
    case 'light':
      return 'dark'
    case 'dark':
      return 'auto'
    default:
      return 'light'
  }
}

export const useThemeStore = defineStore('theme', () => {
  // The server may hand back any non-empty text as the theme; it is kept as
  // given and counts as light unless it is "dark" or "auto".
  const mode = ref<string>('auto')
  const systemDark = ref(false)
  const isDark = computed(() => mode.value === 'dark' || (mode.value === 'auto' && systemDark.value))

  let onChange: ((mode: string) => void) | null = null
  let media: MediaQueryList | null = null

  function apply(): void {
    document.documentElement.classList.toggle('dark', isDark.value)
  }

  function onSystemChange(event: MediaQueryListEvent): void {
    systemDark.value = event.matches
    if (mode.value === 'auto') apply()
  }

  /** Records the change handler; only the first call reads storage and subscribes. */
  function initialize(handler: (mode: string) => void): void {
    onChange = handler
    if (media) return
    const stored = readStorage(local, THEME_KEY)
    if (isThemeMode(stored)) mode.value = stored
    media = window.matchMedia(DARK_QUERY)
    systemDark.value = media.matches
    media.addEventListener('change', onSystemChange)
    apply()
  }

  function setMode(next: string, silent = false): void {
    mode.value = next
    writeStorage(local, THEME_KEY, next)
    apply()
    if (!silent) onChange?.(next)
  }

  function cleanup(): void {
    media?.removeEventListener('change', onSystemChange)
    media = null
  }

  return { mode, systemDark, isDark, initialize, setMode, cleanup }
})

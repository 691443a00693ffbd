import { settingsApi } from '@/api'
import type { AppLocale } from '@/i18n'
import { useAuthStore } from '@/stores/auth'

// Change handlers of the theme and locale stores: a choice the user makes is
// stored on the server while someone is signed in; otherwise it stays local.
// A failure to store it is ignored.

export function persistTheme(mode: string): void {
  if (useAuthStore().isAuthenticated) settingsApi.put({ theme: mode }).catch(() => undefined)
}

export function persistLocale(code: AppLocale): void {
  if (useAuthStore().isAuthenticated) settingsApi.put({ locale: code }).catch(() => undefined)
}

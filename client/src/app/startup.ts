import type { Router } from 'vue-router'
import { settingsApi } from '@/api'
import { isAppLocale } from '@/i18n'
import { useAuthStore } from '@/stores/auth'
import { useDatabaseStore } from '@/stores/database'
import { useLocaleStore } from '@/stores/locale'
import { useThemeStore } from '@/stores/theme'
import { PENDING_FILE_KEY, readStorage, removeStorage, session, writeStorage } from '@/utils/storage'

/**
 * What the application does once mounted. `entrySearch` is the query string
 * of the address the page was loaded with, taken before the router could
 * rewrite it.
 *
 * 1. A `file` parameter (the hosting platform's "open with" hand-over) is
 *    parked in session storage and the query string is dropped from the
 *    address without a new history entry.
 * 2. The sign-in is checked.
 * 3. A signed-in user's stored theme and language are applied silently, so
 *    they are not written back.
 * 4. A parked file is opened and the overview shown, whether or not anyone
 *    is signed in; a failure goes to the console only.
 */
export async function runStartup(router: Router, entrySearch: string): Promise<void> {
  const auth = useAuthStore()
  const theme = useThemeStore()
  const locale = useLocaleStore()
  const database = useDatabaseStore()

  const file = new URLSearchParams(entrySearch).get('file')
  if (file !== null) {
    writeStorage(session, PENDING_FILE_KEY, file)
    await router.isReady().catch(() => undefined)
    const current = router.currentRoute.value
    if (Object.keys(current.query).length > 0) {
      await router.replace({ path: current.path, hash: current.hash }).catch(() => undefined)
    }
  }

  await auth.checkAuth()

  if (auth.user) {
    try {
      const settings = await settingsApi.get()
      if (settings?.theme) theme.setMode(settings.theme, true)
      if (isAppLocale(settings?.locale)) locale.setLocale(settings.locale, true)
    } catch {
      // The local theme and language stay in force.
    }
  }

  const pending = readStorage(session, PENDING_FILE_KEY)
  if (pending !== null) {
    removeStorage(session, PENDING_FILE_KEY)
    try {
      await database.open(pending)
      await router.push('/browser')
    } catch (error) {
      console.error('Failed to open pending file:', error)
    }
  }
}

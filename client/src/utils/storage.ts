// Browser storage keys of the client and guarded access to them: storage can
// be unavailable (privacy modes, sandboxed frames), which must never break
// the interface.

export const THEME_KEY = 'tessaly-theme'
export const LOCALE_KEY = 'tessaly-locale'
export const SIDEBAR_KEY = 'sidebar-open'
export const PENDING_FILE_KEY = 'pendingFile'
/** The query screen's text, kept for the tab's session (a reload keeps it). */
export const QUERY_TEXT_KEY = 'tessaly-query-text'

export function readStorage(storage: () => Storage, key: string): string | null {
  try {
    return storage().getItem(key)
  } catch {
    return null
  }
}

export function writeStorage(storage: () => Storage, key: string, value: string): void {
  try {
    storage().setItem(key, value)
  } catch {
    // Not persisted; the in-memory state still applies for this page.
  }
}

export function removeStorage(storage: () => Storage, key: string): void {
  try {
    storage().removeItem(key)
  } catch {
    // Nothing to remove from storage that cannot be reached.
  }
}

export const local = () => window.localStorage
export const session = () => window.sessionStorage

/** The grid's page size as the user last chose it. */
export const PAGE_SIZE_KEY = 'tessaly-page-size'

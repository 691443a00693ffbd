import { onScopeDispose } from 'vue'

/**
 * Calls `onEscape` when Escape is pressed anywhere on the page while
 * `active()` holds. The listener goes away with the calling component.
 */
export function useEscapeKey(onEscape: () => void, active: () => boolean = () => true): void {
  const listener = (event: KeyboardEvent) => {
    if (event.key === 'Escape' && active()) onEscape()
  }
  document.addEventListener('keydown', listener)
  onScopeDispose(() => document.removeEventListener('keydown', listener))
}

import { onScopeDispose, ref } from 'vue'

/**
 * Whether a media query matches, kept current; `onChange` also runs on each
 * change. The listener goes away with the calling component.
 */
export function useMediaQuery(query: string, onChange?: (matches: boolean) => void) {
  const media = window.matchMedia(query)
  const matches = ref(media.matches)
  const listener = (event: MediaQueryListEvent) => {
    matches.value = event.matches
    onChange?.(event.matches)
  }
  media.addEventListener('change', listener)
  onScopeDispose(() => media.removeEventListener('change', listener))
  return matches
}

export const NARROW_QUERY = '(max-width: 1023px)'

import { getCurrentScope, onScopeDispose } from 'vue'

/** How long typing must pause before a filter or search field applies itself. */
export const TYPING_PAUSE_MS = 300

export interface TypingPause {
  /** Applies once no further call came for the pause; each call starts it again. */
  schedule: () => void
  /** Applies at once (Enter), dropping the one scheduled. */
  now: () => void
  /** Drops the one scheduled (the field was set some other way). */
  cancel: () => void
}

/**
 * A field that applies itself as the user types, once typing pauses. The
 * load it starts replaces the one before (the store aborts that and drops its
 * answer); the timer goes with the component.
 */
export function useTypingPause(apply: () => void, pause = TYPING_PAUSE_MS): TypingPause {
  let timer: ReturnType<typeof setTimeout> | undefined
  const cancel = () => {
    clearTimeout(timer)
    timer = undefined
  }
  if (getCurrentScope()) onScopeDispose(cancel)
  return {
    schedule() {
      cancel()
      timer = setTimeout(() => {
        timer = undefined
        apply()
      }, pause)
    },
    now() {
      cancel()
      apply()
    },
    cancel,
  }
}

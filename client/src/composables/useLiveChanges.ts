import { onBeforeUnmount, watch, type WatchSource } from 'vue'
import { type ChangeListener, subscribeChanges } from '@/api/liveChanges'

/**
 * Hears the change notices of the database `dbId` names while the calling
 * component is mounted; a switch to another database follows it.
 */
export function useLiveChanges(dbId: WatchSource<string | null>, listener: ChangeListener): void {
  let stop: (() => void) | null = null
  watch(
    dbId,
    (id) => {
      stop?.()
      stop = id ? subscribeChanges(id, listener) : null
    },
    { immediate: true },
  )
  onBeforeUnmount(() => {
    stop?.()
    stop = null
  })
}

import { defineStore } from 'pinia'
import { ref } from 'vue'

export type ToastType = 'success' | 'error' | 'warning' | 'info'

export interface Toast {
  id: number
  type: ToastType
  text: string
  timestamp: number
}

export const AUTO_DISMISS_MS = 5000

export const useNotificationStore = defineStore('notification', () => {
  const messages = ref<Toast[]>([])

  // Ids count up for the life of the page; one pending timer per toast.
  let lastId = 0
  const timers = new Map<number, ReturnType<typeof setTimeout>>()

  function push(text: string, type: ToastType = 'info', autoDismiss = true): number {
    const id = ++lastId
    messages.value.push({ id, type, text, timestamp: Date.now() })
    if (autoDismiss)
      timers.set(
        id,
        setTimeout(() => remove(id), AUTO_DISMISS_MS),
      )
    return id
  }

  function remove(id: number): void {
    const timer = timers.get(id)
    if (timer !== undefined) {
      clearTimeout(timer)
      timers.delete(id)
    }
    messages.value = messages.value.filter((toast) => toast.id !== id)
  }

  return { messages, push, remove }
})

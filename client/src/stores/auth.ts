import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { authApi } from '@/api'
import type { User } from '@/api/types'

export const useAuthStore = defineStore('auth', () => {
  const user = ref<User | null>(null)
  const isAuthenticated = computed(() => user.value !== null)

  /** Any failure, 401 or network, counts as nobody signed in. */
  async function checkAuth(): Promise<void> {
    try {
      user.value = await authApi.me()
    } catch {
      user.value = null
    }
  }

  async function logout(): Promise<void> {
    try {
      await authApi.logout()
    } catch {
      // Signed out locally whatever the server said.
    } finally {
      user.value = null
    }
  }

  return { user, isAuthenticated, checkAuth, logout }
})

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

  /**
   * Signs out through a full page load of /auth/logout: the server may send
   * the browser on to the provider's sign-out page, which a fetch cannot
   * follow. The page comes back to "/" either way.
   */
  function logout(): void {
    user.value = null
    window.location.assign('/auth/logout')
  }

  return { user, isAuthenticated, checkAuth, logout }
})

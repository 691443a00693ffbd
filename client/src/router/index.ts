import { type InjectionKey, type Ref, ref } from 'vue'
import { createRouter, createWebHistory, type RouterHistory, type RouteRecordRaw } from 'vue-router'
import { translate } from '@/i18n'
import { useAuthStore } from '@/stores/auth'
import { useDatabaseStore } from '@/stores/database'
import { useNotificationStore } from '@/stores/notification'
import { messageOf } from '@/utils/errors'

declare module 'vue-router' {
  interface RouteMeta {
    title?: string
  }
}

export const DEFAULT_TITLE = 'Tessaly'

// Each screen is its own chunk, fetched on first visit.
export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'home', component: () => import('@/views/HomeView.vue'), meta: { title: 'Tessaly' } },
  {
    path: '/browser',
    name: 'browser',
    component: () => import('@/views/BrowserView.vue'),
    meta: { title: 'Tessaly - Browser' },
  },
  {
    path: '/browser/:table',
    name: 'browser-table',
    component: () => import('@/views/TableView.vue'),
    meta: { title: 'Tessaly - Table' },
  },
  {
    path: '/history',
    name: 'history',
    component: () => import('@/views/HistoryView.vue'),
    meta: { title: 'Tessaly - History' },
  },
  {
    path: '/query',
    name: 'query',
    component: () => import('@/views/QueryView.vue'),
    meta: { title: 'Tessaly - Query' },
  },
  {
    path: '/acknowledgments',
    name: 'acknowledgments',
    component: () => import('@/views/AcknowledgmentsView.vue'),
    meta: { title: 'Tessaly - Acknowledgments' },
  },
]

// Screens whose address names their database ("db"), so that a reload or a
// bookmark comes back to the same file.
const DATABASE_SCREENS = new Set(['browser', 'browser-table', 'history', 'query'])

/** Set from the start to the end of every navigation; the header shows a spinner. */
export const ROUTE_LOADING: InjectionKey<Ref<boolean>> = Symbol('route-loading')

/** The path of a table's screen, its name as one encoded segment. */
export function tablePath(name: string): string {
  return `/browser/${encodeURIComponent(name)}`
}

/**
 * The router with its sign-in guard: every target but home needs a user,
 * checked with the server when none is known yet.
 */
export function createAppRouter(history: RouterHistory = createWebHistory()) {
  const router = createRouter({ history, routes })
  const routeLoading = ref(false)

  router.beforeEach(async (to) => {
    routeLoading.value = true
    if (to.name === 'home') return true
    const auth = useAuthStore()
    if (!auth.user) await auth.checkAuth()
    if (!auth.user) return { name: 'home' }
    if (!DATABASE_SCREENS.has(String(to.name))) return true
    // The database screens name their database in the address ("db", its
    // path in the user's folder): an address opens it when needed, and an
    // address without it gets the open one's.
    const database = useDatabaseStore()
    const wanted = typeof to.query.db === 'string' ? to.query.db : null
    if (wanted !== null && (wanted !== database.path || !database.dbId)) {
      try {
        await database.open(wanted)
      } catch (error) {
        const text = `${translate('home.reopenFailed', { name: wanted })}\n${messageOf(error, database.error ?? '')}`
        useNotificationStore().push(text.trim(), 'error')
        return { name: 'home' }
      }
      return true
    }
    if (wanted === null && database.path) {
      return { name: to.name, params: to.params, query: { ...to.query, db: database.path }, hash: to.hash }
    }
    return true
  })

  router.afterEach((to) => {
    routeLoading.value = false
    document.title = to.meta.title ?? DEFAULT_TITLE
  })

  router.onError(() => {
    routeLoading.value = false
  })

  return { router, routeLoading }
}

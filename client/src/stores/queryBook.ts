import { defineStore } from 'pinia'
import { ref } from 'vue'
import { queryBookApi } from '@/api'
import type { QueryRun, SavedQuery } from '@/api/types'
import type { ChartSettings } from '@/charts/guess'
import { messageOf } from '@/utils/errors'
import { translate } from '@/i18n'

/**
 * The user's query history and saved queries. Both live on the server, so
 * they follow the user from one device to another; this store holds the
 * latest copy for the query screen's side panel.
 */
export const useQueryBookStore = defineStore('queryBook', () => {
  const history = ref<QueryRun[]>([])
  const saved = ref<SavedQuery[]>([])
  const search = ref('')
  const error = ref<string | null>(null)
  let historyRequest = 0

  async function loadHistory(): Promise<void> {
    const request = ++historyRequest
    try {
      const answer = await queryBookApi.history(search.value.trim())
      if (request === historyRequest) history.value = answer.entries ?? []
    } catch (e) {
      if (request === historyRequest) error.value = messageOf(e, translate('errors.requestFailedPlain'))
    }
  }

  async function loadSaved(): Promise<void> {
    try {
      saved.value = (await queryBookApi.saved()).entries ?? []
    } catch (e) {
      error.value = messageOf(e, translate('errors.requestFailedPlain'))
    }
  }

  async function setSearch(text: string): Promise<void> {
    search.value = text
    await loadHistory()
  }

  async function clearHistory(): Promise<void> {
    await queryBookApi.clearHistory()
    history.value = []
  }

  /**
   * Saves `sql` under `name`, or replaces the statement of the query of that
   * name; with the chart drawn of its result, or none.
   */
  async function save(name: string, sql: string, chart: ChartSettings | null = null): Promise<SavedQuery> {
    const same = saved.value.find((entry) => entry.name.trim().toLowerCase() === name.trim().toLowerCase())
    const entry = same ? await queryBookApi.update(same.id, { sql, chart }) : await queryBookApi.save(name, sql, chart)
    await loadSaved()
    return entry
  }

  async function remove(id: string): Promise<void> {
    await queryBookApi.remove(id)
    saved.value = saved.value.filter((entry) => entry.id !== id)
  }

  return { history, saved, search, error, loadHistory, loadSaved, setSearch, clearHistory, save, remove }
})

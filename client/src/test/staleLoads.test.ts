/* eslint-disable vue/one-component-per-file -- the tests mount the real components with createApp, which the rule takes for definitions */
import { createPinia, setActivePinia } from 'pinia'
import { createApp, nextTick } from 'vue'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import FilePickerDialog from '@/components/FilePickerDialog.vue'
import TableStructure from '@/components/TableStructure.vue'
import { i18n } from '@/i18n'
import { useDatabaseStore } from '@/stores/database'
import { useTableStore } from '@/stores/table'
import { type Call, installFetch, jsonResponse } from '@/test/fakeFetch'

// Four loads a user can supersede by clicking on: each answer that arrives
// after a newer load started is dropped, whatever order the server answers in.

/** Answers held back until the test releases them, by path. */
function heldAnswers() {
  const waiting = new Map<string, (r: Response) => void>()
  installFetch((call: Call) => {
    const path = decodeURIComponent(call.url)
    return new Promise<Response>((resolve) => waiting.set(path, resolve))
  })
  return {
    /** Answers the request whose address ends with `ending`. */
    async release(ending: string, body: string) {
      await vi.waitFor(() => expect([...waiting.keys()].some((k) => k.endsWith(ending))).toBe(true))
      const [path, resolve] = [...waiting].find(([k]) => k.endsWith(ending))!
      waiting.delete(path)
      resolve(jsonResponse(body))
      await new Promise((ok) => setTimeout(ok, 0))
      await nextTick()
    },
  }
}

const settle = () => new Promise((ok) => setTimeout(ok, 0))

beforeEach(() => {
  setActivePinia(createPinia())
  useDatabaseStore().dbId = 'db1'
})

afterEach(() => {
  vi.unstubAllGlobals()
  document.body.innerHTML = ''
})

function initAnswer(column: string): string {
  return (
    `{"columns":[{"cid":0,"name":"${column}","type":"TEXT","notNull":false,"primaryKey":false,"writable":true}],` +
    '"rows":{"columns":null,"rows":[],"total":0,"page":1,"pageSize":50},"indexes":[],"triggers":[]}'
  )
}

describe('a late answer never lands over a newer one', () => {
  it('the table init', async () => {
    const server = heldAnswers()
    const table = useTableStore()
    const first = table.fetchInit('old')
    const second = table.fetchInit('new')
    await server.release('/tables/new/init', initAnswer('fresh'))
    await server.release('/tables/old/init', initAnswer('stale'))
    await Promise.all([first, second])
    expect(table.currentTable).toBe('new')
    expect(table.columns.map((c) => c.name)).toEqual(['fresh'])
    expect(table.loading).toBe(false)
  })

  it("the database's table list", async () => {
    const server = heldAnswers()
    const database = useDatabaseStore()
    const first = database.refreshTables()
    database.dbId = 'db2'
    const second = database.refreshTables()
    await server.release('/databases/db2/tables', '[{"name":"mine","rowCount":1}]')
    await server.release('/databases/db1/tables', '[{"name":"gone","rowCount":1}]')
    await Promise.all([first, second])
    expect(database.tables.map((t) => t.name)).toEqual(['mine'])
  })

  it("a table's indexes", async () => {
    const server = heldAnswers()
    const host = document.createElement('div')
    document.body.append(host)
    const app = createApp(TableStructure, { tableName: 'old', columns: [] })
    app.use(i18n)
    const view = app.mount(host) as unknown as { $: { props: Record<string, unknown> } }
    await settle()
    view.$.props.tableName = 'new'
    await nextTick()
    await settle()
    await server.release('/tables/new/ddl', '{"sql":"CREATE TABLE new(a)"}')
    await server.release('/tables/new/indexes', '[{"name":"fresh_idx","unique":false,"sql":"x","columns":[]}]')
    await server.release('/tables/old/ddl', '{"sql":"CREATE TABLE old(a)"}')
    await server.release('/tables/old/indexes', '[{"name":"stale_idx","unique":false,"sql":"x","columns":[]}]')
    const names = [...host.querySelectorAll('[data-name="structure-index"]')].map((e) => e.getAttribute('data-index'))
    expect(names).toEqual(['fresh_idx'])
    app.unmount()
  })

  it("the file picker's folder", async () => {
    const server = heldAnswers()
    const host = document.createElement('div')
    document.body.append(host)
    const app = createApp(FilePickerDialog, { show: true })
    app.use(i18n)
    app.mount(host)
    const entry = (name: string) => host.querySelector<HTMLElement>(`[data-name="file-entry"][data-entry="${name}"]`)
    await server.release('path=', '{"entries":[{"name":"a","isDir":true}]}')
    entry('a')!.click()
    await server.release('path=a', '{"entries":[{"name":"slow","isDir":true}]}')
    // Into a slow folder, then straight back before it answered.
    entry('slow')!.click()
    await settle()
    host.querySelector<HTMLElement>('[data-name="dir-back-btn"]')!.click()
    await server.release('path=', '{"entries":[{"name":"a","isDir":true}]}')
    await server.release('path=a/slow', '{"entries":[{"name":"late.db","isDir":false,"size":1}]}')
    expect(entry('a')).not.toBeNull()
    expect(entry('late.db')).toBeNull()
    app.unmount()
  })
})

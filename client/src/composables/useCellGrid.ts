import { nextTick, onBeforeUnmount, onMounted, reactive, ref, type Ref, shallowRef, watch } from 'vue'
import { useI18n } from 'vue-i18n'
import { ApiError } from '@/api'
import { stringifyJson, valueText } from '@/api/json'
import type { CellValue, EditConflict, Row, RowKey } from '@/api/types'
import { useGridUndo } from '@/composables/useGridUndo'
import { useDatabaseStore } from '@/stores/database'
import { useNotificationStore } from '@/stores/notification'
import { useTableStore } from '@/stores/table'
import { deleteKey, isBlobPlaceholder, rowKey } from '@/utils/editForm'
import { messageOf } from '@/utils/errors'
import {
  type CellRange,
  type ChangePlan,
  clearPlan,
  committedValue,
  editText,
  pastePlan,
  planUpdates,
  rangeTexts,
  readOnlyReason,
  sameValue,
} from '@/utils/gridEdit'
import { formatTsv, parseTsv } from '@/utils/tsv'
import { type RowWrite, shownRow, type WriteOutcome } from '@/utils/rowWrites'

/** A cell of the page: row index and visible column index. */
export interface CellPlace {
  row: number
  col: number
}

/** The cell being edited in place and the text its editor starts with (null: NULL). */
export interface CellEdit extends CellPlace {
  text: string | null
}

/** Where the cursor goes after a commit. */
export type Move = 'down' | 'right' | 'left' | 'none'

/** A change of several cells or rows waiting for the user's yes. */
export interface GridQuestion {
  title: string
  message: string
  lines: string[]
  confirmText: string
  danger: boolean
  run: () => Promise<void>
  /** The key of the row a failed item ("updates[3]", "deletes[0]") was about. */
  keys: RowKey[]
}

/** A write of the grid the file refused because its row moved on, put to the user. */
export interface GridConflict {
  conflicts: EditConflict[]
  /** The row it concerns, as the user knows it. */
  row: string
  deleting: boolean
  keepMine: RowWrite
  keys: RowKey[]
  onSaved: (count: number) => void
}

// Rows a PageUp or PageDown moves by.
const PAGE_STEP = 10
// The rows and cells a confirmation lists; more are summed up.
const LISTED_ROWS = 50

/**
 * The table grid as a spreadsheet: a cell cursor moved by the keyboard, a
 * range stretched by Shift or a drag, in-place editing (one PUT per commit),
 * copy and paste of ranges as TSV, clearing cells and deleting picked rows
 * (one batch each, after the user saw what changes).
 */
export function useCellGrid(wrapper: Ref<HTMLElement | null>, options: { openBlob: (index: number) => void }) {
  const { undoLast } = useGridUndo()
  const { t } = useI18n()
  const table = useTableStore()
  const database = useDatabaseStore()
  const notification = useNotificationStore()

  const cursor = ref<CellPlace | null>(null)
  const anchor = ref<CellPlace | null>(null)
  const editing = ref<CellEdit | null>(null)
  // Cells ("row:column") whose commit is on its way.
  const pending = reactive(new Set<string>())
  const selectedRows = ref(new Set<number>())
  const asking = shallowRef<GridQuestion | null>(null)
  const sending = ref(false)
  const conflict = shallowRef<GridConflict | null>(null)
  const resolving = ref(false)
  let dragging = false

  // The page is not replaced under an open editor or a question about it.
  watch(
    () => editing.value !== null || asking.value !== null || conflict.value !== null,
    (busy) => (busy ? table.hold('grid') : table.release('grid')),
  )
  onBeforeUnmount(() => table.release('grid'))

  let seenLive = table.liveSeq
  watch(
    () => table.rows,
    (rows, before) => {
      // The same view read again after a change in the file: the places follow their rows.
      if (table.liveSeq !== seenLive) {
        seenLive = table.liveSeq
        followRows(before ?? [], rows)
        return
      }
      // Another page, sort, filter or table: the places belonged to rows no longer shown.
      editing.value = null
      selectedRows.value = new Set()
      if (cursor.value && (cursor.value.row >= rows.length || cursor.value.col >= table.visibleColumns.length)) {
        cursor.value = rows.length ? { row: 0, col: 0 } : null
        anchor.value = cursor.value
      }
    },
  )

  /** Moves the cursor, the range's anchor and the picked rows to where their rows are now. */
  function followRows(before: Row[], after: Row[]): void {
    const id = (row: Row | undefined) => {
      const key = row ? rowKey(table.columns, row) : null
      return key ? stringifyJson(key) : null
    }
    const now = new Map<string, number>()
    after.forEach((row, i) => {
      const key = id(row)
      if (key !== null) now.set(key, i)
    })
    const clampRow = (index: number) => Math.min(Math.max(0, index), after.length - 1)
    const place = (at: CellPlace | null): CellPlace | null => {
      if (!at || after.length === 0) return null
      const key = id(before[at.row])
      return { row: (key !== null ? now.get(key) : undefined) ?? clampRow(at.row), col: at.col }
    }
    cursor.value = place(cursor.value)
    anchor.value = place(anchor.value)
    const picked = new Set<number>()
    for (const index of selectedRows.value) {
      const key = id(before[index])
      const at = key !== null ? now.get(key) : undefined
      if (at !== undefined) picked.add(at)
    }
    selectedRows.value = picked
  }

  const range = (): CellRange | null => {
    const a = anchor.value ?? cursor.value
    const b = cursor.value
    if (!a || !b) return null
    return {
      top: Math.min(a.row, b.row),
      bottom: Math.max(a.row, b.row),
      left: Math.min(a.col, b.col),
      right: Math.max(a.col, b.col),
    }
  }

  function isCursor(row: number, col: number): boolean {
    return cursor.value?.row === row && cursor.value.col === col
  }

  function inRange(row: number, col: number): boolean {
    const r = range()
    if (!r || (r.top === r.bottom && r.left === r.right)) return false
    return row >= r.top && row <= r.bottom && col >= r.left && col <= r.right
  }

  function cellElement(place: CellPlace): HTMLElement | null {
    return wrapper.value?.querySelector<HTMLElement>(`[data-cell="${place.row}:${place.col}"]`) ?? null
  }

  function reveal(): void {
    const place = cursor.value
    if (!place) return
    void nextTick(() => cellElement(place)?.scrollIntoView({ block: 'nearest', inline: 'nearest' }))
  }

  function moveTo(row: number, col: number, extend = false): void {
    const rows = table.rows.length
    const cols = table.visibleColumns.length
    if (!rows || !cols) return
    const next = { row: Math.min(Math.max(0, row), rows - 1), col: Math.min(Math.max(0, col), cols - 1) }
    cursor.value = next
    if (!extend) anchor.value = next
    reveal()
  }

  function blobAt(index: number, column: string): boolean {
    return table.blobs.get(index)?.[column] !== undefined || isBlobPlaceholder(table.rows[index]?.[column])
  }

  function focusGrid(): void {
    wrapper.value?.focus({ preventScroll: true })
  }

  /** Opens the cell's editor (`typed` replaces its text), or says why it cannot be edited. */
  function startEdit(row: number, col: number, typed?: string): void {
    const data = table.rows[row]
    const column = table.visibleColumns[col]
    if (!data || !column) return
    moveTo(row, col)
    const reason = readOnlyReason(table.columns, column, data)
    if (reason) {
      notification.push(t(`grid.readOnly.${reason}`), 'info')
      return
    }
    if (blobAt(row, column.name)) {
      options.openBlob(row)
      return
    }
    editing.value = { row, col, text: typed ?? editText(data[column.name]) }
  }

  function cancelEdit(): void {
    editing.value = null
    focusGrid()
  }

  function step(move: Move): void {
    const place = cursor.value
    if (!place) return
    if (move === 'down') moveTo(place.row + 1, place.col)
    else if (move === 'right') moveTo(place.row, place.col + 1)
    else if (move === 'left') moveTo(place.row, place.col - 1)
  }

  /** Saves the edited cell (`text` null: NULL) as one row update, then moves the cursor. */
  function commitEdit(text: string | null, move: Move): void {
    const edit = editing.value
    editing.value = null
    focusGrid()
    step(move)
    if (!edit) return
    const row = table.rows[edit.row]
    const column = table.visibleColumns[edit.col]
    const dbId = database.dbId
    const name = table.currentTable
    if (!row || !column || !dbId || !name) return
    const before = row[column.name]
    const after: CellValue = text === null ? null : committedValue(column, before, text)
    const key = rowKey(table.columns, row)
    if (!key || sameValue(before, after)) return
    const mark = `${edit.row}:${column.name}`
    pending.add(mark)
    table
      .saveCell(edit.row, column.name, after)
      .then((outcome) => outcome && settle(outcome, [key], false, () => {}))
      .catch((e: unknown) => notification.push(messageOf(e, t('grid.saveFailed')), 'error'))
      .finally(() => pending.delete(mark))
  }

  /** What follows a write: its success, the row gone, or the conflict put to the user. */
  function settle(outcome: WriteOutcome, keys: RowKey[], deleting: boolean, onSaved: (count: number) => void): void {
    if (outcome.status === 'saved') {
      onSaved(outcome.count)
      return
    }
    if (outcome.status === 'vanished') {
      notification.push(t('live.rowGone'), 'error')
      return
    }
    const at = /\[(\d+)\]$/.exec(outcome.item ?? '')
    const key = keys[at ? Number(at[1]) : 0]
    conflict.value = {
      conflicts: outcome.conflicts,
      row: key ? t('grid.rowLabel', { key: keyText(key) }) : '',
      deleting,
      keepMine: outcome.keepMine,
      keys,
      onSaved,
    }
  }

  /** Writes again over the values the file holds now. */
  async function keepMine(): Promise<void> {
    const asked = conflict.value
    if (!asked || resolving.value) return
    resolving.value = true
    try {
      const outcome = await table.write(asked.keepMine)
      conflict.value = null
      if (outcome.status === 'saved') void table.refreshInPlace()
      settle(outcome, asked.keys, asked.deleting, asked.onSaved)
    } catch (e) {
      conflict.value = null
      notification.push(messageOf(e, t('grid.saveFailed')), 'error')
    } finally {
      resolving.value = false
      void nextTick(focusGrid)
    }
  }

  /** Leaves the file's values and shows them. */
  function takeTheirs(): void {
    conflict.value = null
    void table.refreshInPlace()
    void nextTick(focusGrid)
  }

  function dropConflict(): void {
    conflict.value = null
    void nextTick(focusGrid)
  }

  function keyText(key: RowKey): string {
    return Object.entries(key)
      .map(([column, value]) => `${column} = ${value === null ? 'NULL' : valueText(value)}`)
      .join(', ')
  }

  function cellText(value: unknown): string {
    if (value === null || value === undefined) return t('grid.nullText')
    const text = isBlobPlaceholder(value) ? '…' : valueText(value)
    return text.length > 40 ? `${text.slice(0, 39)}…` : text
  }

  function planLines(plan: ChangePlan): string[] {
    const lines = plan.rows.slice(0, LISTED_ROWS).map((row) => {
      const changes = row.cells.map((c) => `${c.column}: ${cellText(c.before)} → ${cellText(c.after)}`)
      return `${t('grid.rowLabel', { key: keyText(row.key) })} · ${changes.join('; ')}`
    })
    if (plan.rows.length > LISTED_ROWS) lines.push(`… +${plan.rows.length - LISTED_ROWS}`)
    return lines
  }

  /** Sends a plan as one batch; the page is read again afterwards (or kept, when nothing changed). */
  async function sendPlan(plan: ChangePlan): Promise<void> {
    const dbId = database.dbId
    const name = table.currentTable
    if (!dbId || !name) return
    const cells = plan.rows.reduce((n, row) => n + row.cells.length, 0)
    const keys = plan.rows.map((row) => row.key)
    const outcome = await table.write({
      kind: 'batch',
      batch: { updates: planUpdates(plan, (i) => table.blobs.get(i)) },
    })
    settle(outcome, keys, false, () => {
      notification.push(t('grid.changed', { cells, rows: plan.rows.length }, cells), 'success')
      void table.fetchData()
    })
  }

  function askPlan(plan: ChangePlan, kind: 'paste' | 'clear'): void {
    const cells = plan.rows.reduce((n, row) => n + row.cells.length, 0)
    if (cells === 0) {
      notification.push(t('grid.pasteNothing'), 'info')
      return
    }
    const message =
      kind === 'paste'
        ? t('grid.pasteMessage', { cells }, cells)
        : t('grid.clearMessage', { rows: plan.rows.length }, plan.rows.length)
    const skipped = plan.skipped ? ` ${t('grid.pasteSkipped', { count: plan.skipped }, plan.skipped)}` : ''
    asking.value = {
      title:
        kind === 'paste'
          ? t('grid.pasteTitle', { count: plan.rows.length }, plan.rows.length)
          : t('grid.clearTitle', { count: cells }, cells),
      message: message + skipped,
      lines: planLines(plan),
      confirmText: kind === 'paste' ? t('grid.pasteConfirm') : t('grid.clearConfirm'),
      danger: kind === 'clear',
      run: () => sendPlan(plan),
      keys: plan.rows.map((row) => row.key),
    }
  }

  function paste(text: string): void {
    const r = range()
    if (!r || table.rows.length === 0) return
    const values = parseTsv(text)
    askPlan(pastePlan(table.rows, table.columns, table.visibleColumns, r, values, blobAt), 'paste')
  }

  function clearRange(): void {
    const r = range()
    if (!r) return
    askPlan(clearPlan(table.rows, table.columns, table.visibleColumns, r), 'clear')
  }

  function toggleRow(index: number): void {
    const next = new Set(selectedRows.value)
    if (next.has(index)) next.delete(index)
    else next.add(index)
    selectedRows.value = next
  }

  function selectAllRows(on: boolean): void {
    selectedRows.value = on ? new Set(table.rows.map((_, i) => i)) : new Set()
  }

  function clearRowSelection(): void {
    selectedRows.value = new Set()
  }

  function askDeleteRows(): void {
    const keys: RowKey[] = []
    const shown: Record<string, unknown>[] = []
    for (const index of [...selectedRows.value].sort((a, b) => a - b)) {
      const row = table.rows[index]
      const key = row ? deleteKey(table.columns, row) : null
      if (row && key) {
        keys.push(key)
        shown.push(shownRow(table.columns, row, table.blobs.get(index)))
      }
    }
    if (!keys.length) return
    const name = table.currentTable ?? ''
    asking.value = {
      title: t('grid.deleteSelectedTitle', { count: keys.length }, keys.length),
      message: t('grid.deleteSelectedMessage', { table: name }),
      lines: keys.slice(0, LISTED_ROWS).map((key) => t('grid.rowLabel', { key: keyText(key) })),
      confirmText: t('grid.deleteSelected'),
      danger: true,
      keys,
      run: async () => {
        if (!database.dbId) return
        const deletes = keys.map((filters, i) => ({ filters, expected: shown[i] }))
        const outcome = await table.write({ kind: 'batch', batch: { deletes } })
        settle(outcome, keys, true, (count) => {
          notification.push(t('grid.deletedRows', { count }, count), 'success')
          selectedRows.value = new Set()
          void table.fetchData()
        })
      },
    }
  }

  async function confirmAsked(): Promise<void> {
    const question = asking.value
    if (!question || sending.value) return
    sending.value = true
    try {
      await question.run()
    } catch (e) {
      // The answer names the item that failed; the user knows it by its row.
      const at = e instanceof ApiError ? /\[(\d+)\]$/.exec(e.item ?? '') : null
      const key = at ? question.keys[Number(at[1])] : undefined
      const where = key ? ` (${t('grid.rowLabel', { key: keyText(key) })})` : ''
      notification.push(`${t('grid.changeFailed')}${where}: ${messageOf(e, t('grid.saveFailed'))}`, 'error')
    } finally {
      sending.value = false
      dropAsked()
    }
  }

  /** Closes the question; the grid takes the keyboard back once the modal dialog is gone. */
  function dropAsked(): void {
    asking.value = null
    void nextTick(focusGrid)
  }

  function fromControl(event: Event): boolean {
    return (event.target as Element | null)?.closest('input, textarea, select, button, a, [contenteditable]') != null
  }

  function onCellDown(row: number, col: number, event: MouseEvent): void {
    if (event.button !== 0 || fromControl(event) || editing.value) return
    // No text selection while a range is dragged; the grid keeps the keyboard.
    event.preventDefault()
    focusGrid()
    moveTo(row, col, event.shiftKey && cursor.value !== null)
    dragging = true
    window.addEventListener('mouseup', () => (dragging = false), { once: true })
  }

  function onCellEnter(row: number, col: number, event: MouseEvent): void {
    if (!dragging || (event.buttons & 1) === 0) return
    moveTo(row, col, true)
  }

  function onKey(event: KeyboardEvent): void {
    // Keys of the filter fields, the sortable headers and the editor are theirs.
    if (event.target !== wrapper.value || editing.value || asking.value) return
    const place = cursor.value
    const mod = event.ctrlKey || event.metaKey
    const letter = event.key.toLowerCase()
    if (mod && !event.altKey && (letter === 'z' || letter === 'y')) {
      event.preventDefault()
      void undoLast(letter === 'y' || event.shiftKey)
      return
    }
    if (!place) {
      if (event.key.startsWith('Arrow') || event.key === 'Enter') {
        event.preventDefault()
        moveTo(0, 0)
      }
      return
    }
    const shift = event.shiftKey
    const at = (row: number, col: number) => {
      event.preventDefault()
      moveTo(row, col, shift)
    }
    switch (event.key) {
      case 'ArrowUp':
        return at(mod ? 0 : place.row - 1, place.col)
      case 'ArrowDown':
        return at(mod ? table.rows.length - 1 : place.row + 1, place.col)
      case 'ArrowLeft':
        return at(place.row, mod ? 0 : place.col - 1)
      case 'ArrowRight':
        return at(place.row, mod ? table.visibleColumns.length - 1 : place.col + 1)
      case 'Home':
        return at(mod ? 0 : place.row, 0)
      case 'End':
        return at(mod ? table.rows.length - 1 : place.row, table.visibleColumns.length - 1)
      case 'PageUp':
        return at(place.row - PAGE_STEP, place.col)
      case 'PageDown':
        return at(place.row + PAGE_STEP, place.col)
      case 'Enter':
      case 'F2':
        event.preventDefault()
        return startEdit(place.row, place.col)
      case 'Escape':
        anchor.value = place
        return
      case 'Delete':
      case 'Backspace':
        event.preventDefault()
        return clearRange()
    }
    if (mod && event.key.toLowerCase() === 'a') {
      event.preventDefault()
      anchor.value = { row: 0, col: 0 }
      cursor.value = { row: table.rows.length - 1, col: table.visibleColumns.length - 1 }
      return
    }
    // A printable key starts editing with that text, as in a spreadsheet.
    if (event.key.length === 1 && !mod && !event.altKey) {
      event.preventDefault()
      startEdit(place.row, place.col, event.key)
    }
  }

  // A copy or paste goes to the focused element only when it is editable;
  // with the grid focused the browser sends it to the page, so it is heard there.
  const gridFocused = () => wrapper.value !== null && document.activeElement === wrapper.value

  function onCopy(event: ClipboardEvent): void {
    const r = range()
    if (!r || editing.value || !gridFocused()) return
    event.preventDefault()
    event.clipboardData?.setData('text/plain', formatTsv(rangeTexts(table.rows, table.visibleColumns, r, blobAt)))
  }

  function onPaste(event: ClipboardEvent): void {
    if (editing.value || !gridFocused() || !cursor.value || asking.value) return
    const text = event.clipboardData?.getData('text/plain') ?? ''
    event.preventDefault()
    if (text) paste(text)
  }

  onMounted(() => {
    document.addEventListener('copy', onCopy)
    document.addEventListener('paste', onPaste)
  })
  onBeforeUnmount(() => {
    document.removeEventListener('copy', onCopy)
    document.removeEventListener('paste', onPaste)
  })

  return {
    cursor,
    anchor,
    editing,
    pending,
    selectedRows,
    asking,
    sending,
    conflict,
    resolving,
    keepMine,
    takeTheirs,
    dropConflict,
    isCursor,
    inRange,
    moveTo,
    startEdit,
    cancelEdit,
    commitEdit,
    onCellDown,
    onCellEnter,
    onKey,
    toggleRow,
    selectAllRows,
    clearRowSelection,
    askDeleteRows,
    confirmAsked,
    dropAsked,
  }
}

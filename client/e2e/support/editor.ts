import type { Page } from 'playwright-core'
import { dn } from './browser'

// The SQL editor is a CodeMirror view inside [data-name="sql-editor"].

const content = (page: Page) => page.locator(`${dn('sql-editor')} .cm-content`)

/** Replaces the editor's whole text. */
export async function setEditor(page: Page, text: string): Promise<void> {
  await content(page).fill(text)
}

/** The editor's text ("" while it shows its placeholder). */
export function editorValue(page: Page): Promise<string> {
  return content(page).evaluate((el) =>
    el.querySelector('.cm-placeholder')
      ? ''
      : Array.from(el.querySelectorAll('.cm-line'))
          .map((line) => line.textContent ?? '')
          .join('\n'),
  )
}

export async function pressInEditor(page: Page, keys: string): Promise<void> {
  await content(page).press(keys)
}

/** The rendered rows of the result grid, top to bottom, as cell texts. */
export function gridRows(page: Page): Promise<string[][]> {
  return page.locator(dn('result-row')).evaluateAll((rows) =>
    rows
      .map((row) => ({
        index: Number(row.getAttribute('data-row')),
        cells: Array.from(row.querySelectorAll('[data-name="result-cell"]')).map((c) => (c.textContent ?? '').trim()),
      }))
      .sort((a, b) => a.index - b.index)
      .map((row) => row.cells),
  )
}

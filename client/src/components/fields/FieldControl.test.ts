import { afterEach, describe, expect, it } from 'vitest'
import { createApp, defineComponent, h, nextTick, ref } from 'vue'
import type { ColumnInfo } from '@/api/types'
import { createAppI18n } from '@/i18n'
import { type FieldValue, formField } from '@/utils/editForm'
import FieldControl from './FieldControl.vue'

// One field of the row form in a page of its own, its value held as the
// form holds it.

let host: HTMLElement | undefined
afterEach(() => host?.remove())

function mount(column: Partial<ColumnInfo>, start: FieldValue) {
  const info: ColumnInfo = {
    cid: 0,
    name: 'c',
    type: 'TEXT',
    notNull: false,
    primaryKey: false,
    writable: true,
    ...column,
  }
  const value = ref<FieldValue>(start)
  let saves = 0
  const Parent = defineComponent(
    () => () =>
      h(FieldControl, {
        column: info,
        field: formField(info, start),
        modelValue: value.value,
        original: start,
        inputId: 'f',
        disabled: false,
        'onUpdate:modelValue': (next: FieldValue) => (value.value = next),
        onSubmit: () => saves++,
      }),
  )
  host = document.createElement('div')
  document.body.append(host)
  createApp(Parent).use(createAppI18n('en-US')).mount(host)
  const find = (name: string) => host!.querySelector<HTMLElement>(`[data-name="${name}"]`)
  const control = () => find('edit-field') as HTMLInputElement
  async function type(text: string): Promise<void> {
    control().value = text
    control().dispatchEvent(new Event('input'))
    await nextTick()
  }
  async function press(key: string, init: KeyboardEventInit = {}): Promise<boolean> {
    const event = new KeyboardEvent('keydown', { key, cancelable: true, ...init })
    control().dispatchEvent(event)
    await nextTick()
    return event.defaultPrevented
  }
  async function click(name: string): Promise<void> {
    find(name)!.click()
    await nextTick()
  }
  return { value, find, control, type, press, click, saves: () => saves }
}

describe('a field of the row form', () => {
  it('shows NULL apart from empty text, and goes to NULL and back to the value it had', async () => {
    const field = mount({}, 'ink')
    expect(field.find('field-null')!.getAttribute('aria-pressed')).toBe('false')
    await field.click('field-null')
    expect(field.value.value).toBeNull()
    expect(field.control().value).toBe('')
    expect(field.control().placeholder).toBe('NULL')
    expect(field.find('field-null')!.getAttribute('aria-pressed')).toBe('true')
    await field.click('field-null')
    expect(field.value.value).toBe('ink')
  })

  it('makes an emptied text NULL and offers empty text instead', async () => {
    const field = mount({}, 'ink')
    await field.type('')
    expect(field.value.value).toBeNull()
    await field.click('field-empty')
    expect(field.value.value).toBe('')
    expect(field.find('field-empty-note')?.textContent?.trim()).toBe('Empty text (not NULL)')
    expect(field.find('field-null')!.getAttribute('aria-pressed')).toBe('false')
  })

  it('keeps an emptied text of a NOT NULL column as empty text, without a NULL control', async () => {
    const field = mount({ notNull: true }, 'ink')
    expect(field.find('field-null')).toBeNull()
    await field.type('')
    expect(field.value.value).toBe('')
  })

  it.each([
    ['a number', { type: 'REAL' }, '2.5', ''],
    ['a date', { type: 'DATE' }, '2024-01-05', ''],
  ])('makes %s emptied NULL', async (_case, column, start, typed) => {
    const field = mount(column, start)
    await field.type(typed)
    expect(field.value.value).toBeNull()
  })

  it('warns under a number field given text, and keeps the text', async () => {
    const field = mount({ type: 'INTEGER' }, '3')
    expect(field.find('field-warning')).toBeNull()
    await field.type('abc')
    expect(field.value.value).toBe('abc')
    expect(field.find('field-warning')?.textContent?.trim()).toBe('Not a number: it will be stored as text')
    await field.type('1e3')
    expect(field.find('field-warning')).toBeNull()
  })

  it.each([
    ['2024-01-05 10:30:00', 'datetime-local', '2024-02-01T11:45', '2024-02-01 11:45:00'],
    ['2024-01-05T10:30', 'datetime-local', '2024-02-01T11:45', '2024-02-01T11:45'],
    ['2024-01-05', 'date', '2024-02-29', '2024-02-29'],
  ])('writes a date picked for %s in the form the value had', async (start, picker, picked, written) => {
    const field = mount({ type: 'DATETIME' }, start)
    expect(field.control().type).toBe(picker)
    await field.type(picked)
    expect(field.value.value).toBe(written)
  })

  it('saves on Enter in a one-line field, and breaks the line in a multi-line one', async () => {
    const field = mount({}, 'one line')
    expect(field.control().tagName).toBe('INPUT')
    expect(await field.press('Enter', { isComposing: true })).toBe(false)
    expect(field.saves()).toBe(0)
    expect(await field.press('Enter')).toBe(true)
    expect(field.saves()).toBe(1)

    await field.click('field-multiline')
    expect(field.control().tagName).toBe('TEXTAREA')
    expect(await field.press('Enter')).toBe(false)
    expect(field.saves()).toBe(1)
    expect(await field.press('Enter', { ctrlKey: true })).toBe(true)
    expect(field.saves()).toBe(2)
  })

  it('starts a text that has line breaks on several lines, and keeps it there', () => {
    const field = mount({}, 'a\r\nb')
    expect(field.control().tagName).toBe('TEXTAREA')
    expect((field.find('field-multiline') as HTMLButtonElement).disabled).toBe(true)
  })

  it('lists the allowed values, and NULL as its own state', async () => {
    const field = mount({ choices: ['new', 'done'] }, null)
    const select = field.control() as unknown as HTMLSelectElement
    expect([...select.options].map((o) => o.value)).toEqual(['', 'new', 'done'])
    expect(select.value).toBe('')
    select.value = 'done'
    select.dispatchEvent(new Event('change'))
    await nextTick()
    expect(field.value.value).toBe('done')
  })
})

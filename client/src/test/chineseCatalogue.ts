import { afterAll, beforeAll } from 'vitest'
import { i18n } from '@/i18n'

/** Runs the calling test file with the Chinese catalogue, whose fallback texts its expectations spell out. */
export function useChineseCatalogue(): void {
  let before: string
  beforeAll(() => {
    before = i18n.global.locale.value
    i18n.global.locale.value = 'zh-CN'
  })
  afterAll(() => {
    i18n.global.locale.value = before as typeof i18n.global.locale.value
  })
}

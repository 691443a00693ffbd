import { defineStore } from 'pinia'
import { ref } from 'vue'
import { type AppLocale, chooseLocale } from '@/i18n'
import { LOCALE_KEY, local, writeStorage } from '@/utils/storage'

export const useLocaleStore = defineStore('locale', () => {
  const locale = ref<AppLocale>('en-US')

  let applyLocale: (locale: AppLocale) => void = () => {}
  let onChange: ((locale: AppLocale) => void) | null = null

  function initialize(apply: (locale: AppLocale) => void, handler: (locale: AppLocale) => void): void {
    applyLocale = apply
    onChange = handler
    locale.value = chooseLocale()
    applyLocale(locale.value)
  }

  function setLocale(next: AppLocale, silent = false): void {
    locale.value = next
    writeStorage(local, LOCALE_KEY, next)
    applyLocale(next)
    if (!silent) onChange?.(next)
  }

  return { locale, initialize, setLocale }
})

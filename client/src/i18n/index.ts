import { createI18n } from 'vue-i18n'
import { LOCALE_KEY, local, readStorage } from '@/utils/storage'
import enUS, { type MessageSchema } from './locales/en-US'
import zhCN from './locales/zh-CN'

export const APP_LOCALES = ['zh-CN', 'en-US'] as const
export type AppLocale = (typeof APP_LOCALES)[number]
export const FALLBACK_LOCALE: AppLocale = 'en-US'

export const catalogues: Record<AppLocale, MessageSchema> = {
  'en-US': enUS,
  'zh-CN': zhCN,
}

export function isAppLocale(value: unknown): value is AppLocale {
  return typeof value === 'string' && (APP_LOCALES as readonly string[]).includes(value)
}

interface LanguageSource {
  language?: string
  userLanguage?: string
}

/**
 * The interface language at start: the stored choice when it is one of ours,
 * else Chinese for a browser tag starting with "zh" and English for anything
 * else (including no tag at all).
 */
export function chooseLocale(
  stored: string | null = readStorage(local, LOCALE_KEY),
  nav: LanguageSource = typeof navigator === 'undefined' ? {} : navigator,
): AppLocale {
  if (isAppLocale(stored)) return stored
  const tag = nav.language || nav.userLanguage || ''
  return tag.toLowerCase().startsWith('zh') ? 'zh-CN' : 'en-US'
}

export function createAppI18n(locale: AppLocale = chooseLocale()) {
  return createI18n<[MessageSchema], AppLocale, false>({
    legacy: false,
    locale,
    fallbackLocale: FALLBACK_LOCALE,
    messages: { ...catalogues },
    missingWarn: false,
    fallbackWarn: false,
  })
}

export type AppI18n = ReturnType<typeof createAppI18n>

/** The application's catalogue runtime, language chosen at start-up. */
export const i18n = createAppI18n()

/**
 * A server's error message in the active language: for a code the catalogue
 * knows, its words followed by the cause the server gave after its fixed part
 * ("Failed to insert row: UNIQUE constraint failed: t.a" keeps everything
 * after the first ": "); the server's own text otherwise.
 */
export function serverErrorText(code: string | undefined, message: string): string {
  const key = `serverErrors.${code}`
  if (!code || !i18n.global.te(key, FALLBACK_LOCALE)) return message
  const at = message.indexOf(': ')
  const words = translate(key)
  return at < 0 ? words : `${words}: ${message.slice(at + 2)}`
}

/** Looks a text up outside components (stores), in the active language. */
export function translate(key: string, named: Record<string, unknown> = {}): string {
  return i18n.global.t(key, named)
}

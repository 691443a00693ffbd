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
  const words = translate(key)
  if (WHOLE_CODES.has(code)) return words
  // The detail is written in English: an English screen shows it as it is.
  if (DETAIL_CODES.has(code)) return i18n.global.locale.value === FALLBACK_LOCALE ? message : `${words}: ${message}`
  const at = message.indexOf(': ')
  return at < 0 ? words : `${words}: ${message.slice(at + 2)}`
}

/** Codes whose message has no fixed part: all of it is the detail. */
const DETAIL_CODES = new Set([
  'BAD_REQUEST',
  'BUSY',
  'CONFIRM_REQUIRED',
  'CONFLICT',
  'CONSTRAINT',
  'ERROR',
  'FORBIDDEN',
  'INVALID_CHANGE',
  'INVALID_DIALECT',
  'INVALID_CHART',
  'INVALID_FACET',
  'INVALID_FILTER',
  'INVALID_SORT',
  'METHOD_NOT_ALLOWED',
  'NAME_TAKEN',
  'NOT_A_DATABASE',
  'NOT_FOUND',
  'SERVER_ERROR',
])

/** Codes of a cause whose words say all there is (the message repeats it in English). */
const WHOLE_CODES = new Set(['DB_LOCKED', 'SERVER_STOPPING', 'CROSS_SITE', 'CHANGE_CONFLICT'])

/** Looks a text up outside components (stores), in the active language. */
export function translate(key: string, named: Record<string, unknown> = {}): string {
  return i18n.global.t(key, named)
}

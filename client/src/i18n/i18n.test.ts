import { describe, expect, it } from 'vitest'
import { catalogues, chooseLocale, createAppI18n } from '@/i18n'
import enUS from './locales/en-US'
import zhCN from './locales/zh-CN'

function keysOf(tree: object, prefix = ''): string[] {
  return Object.entries(tree).flatMap(([key, value]) =>
    typeof value === 'string' ? [`${prefix}${key}`] : keysOf(value as object, `${prefix}${key}.`),
  )
}

describe('message catalogue', () => {
  it('has the same keys in both languages', () => {
    expect(keysOf(zhCN).sort()).toEqual(keysOf(enUS).sort())
    expect(keysOf(enUS)).toContain('ack.serverDeps')
  })

  it.each([
    ['en-US', 0, 'columns'],
    ['en-US', 1, 'column'],
    ['en-US', 2, 'columns'],
    ['en-US', 7, 'columns'],
    ['zh-CN', 1, '列'],
    ['zh-CN', 2, '列'],
  ] as const)('table.column in %s for %i is %s', (locale, count, text) => {
    const { t } = createAppI18n(locale).global
    expect(t('table.column', count)).toBe(text)
  })

  function messagesOf(tree: object, prefix = ''): [string, string][] {
    return Object.entries(tree).flatMap(([key, value]) =>
      typeof value === 'string' ? [[`${prefix}${key}`, value]] : messagesOf(value as object, `${prefix}${key}.`),
    )
  }
  const COUNT = String.raw`\{(?:count|rows|cells|statements|fields|n)\}\+?`

  it('writes an English count before a plural noun only in a message with plural forms', () => {
    const unpluralised = messagesOf(enUS).filter(
      ([, text]) => new RegExp(`${COUNT} [a-z]+s\\b`).test(text) && !text.includes('|'),
    )
    expect(unpluralised).toEqual([])
  })

  it('puts a measure word after every Chinese count', () => {
    const bare = messagesOf(zhCN).filter(([, text]) =>
      [...text.matchAll(new RegExp(`${COUNT}\\s?([\\u4e00-\\u9fff])`, 'g'))].some(
        (m) => !'行个张条项次列页秒'.includes(m[1]!),
      ),
    )
    expect(bare).toEqual([])
  })

  it.each([
    ['en-US', 'Ran 1 statement; 2 rows changed', 'Line 4 (1 field):', '1 item'],
    ['zh-CN', '已执行 1 条语句；更改了 2 行', '第 4 行（1 个字段）：', '1 项'],
  ] as const)('counts each noun of a message on its own (%s)', (locale, script, line, items) => {
    const { t } = createAppI18n(locale).global
    const counts = { statements: t('import.statementCount', 1), rows: t('import.rowCount', { count: 2 }, 2) }
    expect(t('import.scriptDone', counts)).toBe(script)
    expect(t('import.raggedLine', { line: 4, fields: 1 }, 1)).toBe(line)
    expect(t('common.items', { count: 1 })).toBe(items)
  })

  it('fills named placeholders and leaves a missing one empty', () => {
    const { t } = createAppI18n('en-US').global
    expect(t('home.welcomeGreeting', { name: 'Ada' })).toBe('Hello, Ada')
    expect(t('data.deletedRows', { count: 1 })).toBe('Deleted 1 row')
    // A count written with separators picks its form by the number.
    expect(t('table.totalRows', { count: '1,234' }, 1234)).toBe('1,234 rows')
    expect(t('table.totalRows', { count: '1' }, 1)).toBe('1 row')
    expect(t('home.welcomeGreeting')).toBe('Hello, ')
    expect(createAppI18n('zh-CN').global.t('query.duration', { duration: 12 })).toBe('耗时 12ms')
  })

  it('keeps the line break of the SQL placeholder and the empty page-size unit', () => {
    const en = createAppI18n('en-US').global
    const zh = createAppI18n('zh-CN').global
    expect(en.t('query.sqlPlaceholder')).toBe('Enter SQL statement...\ne.g. SELECT * FROM table_name')
    expect(zh.t('query.sqlPlaceholder').split('\n')).toHaveLength(2)
    expect(en.t('data.perPageUnit')).toBe('')
    expect(zh.t('data.perPageUnit')).toBe('条')
  })

  it('takes an entry missing in Chinese from English', () => {
    const i18n = createAppI18n('zh-CN')
    i18n.global.setLocaleMessage('zh-CN', { ...catalogues['zh-CN'], nav: {} } as never)
    expect(i18n.global.t('nav.query')).toBe('SQL Query')
    expect(i18n.global.t('home.login')).toBe('登录')
  })

  it('switches every lookup when the language changes', () => {
    const i18n = createAppI18n('en-US')
    expect(i18n.global.t('nav.tools')).toBe('Tools')
    i18n.global.locale.value = 'zh-CN'
    expect(i18n.global.t('nav.tools')).toBe('工具')
  })
})

describe('chooseLocale', () => {
  it.each([
    ['zh-CN', 'en-GB', 'zh-CN'],
    ['en-US', 'zh-CN', 'en-US'],
    ['fr-FR', 'en-GB', 'en-US'],
    [null, 'zh-TW', 'zh-CN'],
    [null, 'zh', 'zh-CN'],
    [null, 'en-GB', 'en-US'],
    [null, 'de', 'en-US'],
    [null, '', 'en-US'],
  ] as const)('stored %s with browser %s gives %s', (stored, language, expected) => {
    expect(chooseLocale(stored, { language })).toBe(expected)
  })

  it('falls back to the older user-language property', () => {
    expect(chooseLocale(null, { userLanguage: 'zh-HK' })).toBe('zh-CN')
    expect(chooseLocale(null, {})).toBe('en-US')
  })
})

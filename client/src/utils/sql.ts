/** An SQL identifier in double quotes, inner double quotes doubled. */
export function quoteIdent(name: string): string {
  return `"${name.replace(/"/g, '""')}"`
}

/** An SQL string literal, inner single quotes doubled. */
export function quoteText(text: string): string {
  return `'${text.replace(/'/g, "''")}'`
}

/** The rows of `table` whose foreign key into `parent` points at no row. */
export function violatingRowsSql(table: string, parent: string): string {
  return (
    `SELECT * FROM ${quoteIdent(table)} WHERE rowid IN ` +
    `(SELECT rowid FROM pragma_foreign_key_check(${quoteText(table)}) WHERE parent = ${quoteText(parent)})`
  )
}

/** Statements that change the database's structure; asked about before they are sent. */
export const STRUCTURE_PREFIXES = ['CREATE ', 'DROP ', 'ALTER ', 'TRUNCATE ', 'VACUUM '] as const

export function changesStructure(sql: string): boolean {
  const text = sql.trim().toUpperCase()
  return STRUCTURE_PREFIXES.some((prefix) => text.startsWith(prefix))
}

/** What a statement the server wants confirmed does, for the wording of the question. */
export type CommandKind = 'structure' | 'data' | 'other'

const DATA_VERBS = /\b(INSERT|UPDATE|DELETE|REPLACE)\b/

/**
 * The kind of a command text: a structure change when any of its statements
 * is one, else a data change when any statement writes rows, else "other"
 * (PRAGMA, ATTACH, …). Comments and quoted text are ignored.
 */
export function commandKind(sql: string): CommandKind {
  const bare = sql
    .replace(/--[^\n]*/g, ' ')
    .replace(/\/\*[\s\S]*?(\*\/|$)/g, ' ')
    .replace(/'(?:[^']|'')*'|"(?:[^"]|"")*"|`[^`]*`|\[[^\]]*\]/g, ' ')
  let kind: CommandKind = 'other'
  for (const part of bare.split(';')) {
    const text = part.trim().toUpperCase().replace(/\s+/g, ' ')
    if (!text) continue
    if (changesStructure(`${text} `)) return 'structure'
    const first = text.split(/\s+/, 1)[0]
    if (DATA_VERBS.test(first) || (first.startsWith('WITH') && DATA_VERBS.test(text))) kind = 'data'
  }
  return kind
}

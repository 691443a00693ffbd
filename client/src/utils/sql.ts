/** An SQL identifier in double quotes, inner double quotes doubled. */
export function quoteIdent(name: string): string {
  return `"${name.replace(/"/g, '""')}"`
}

/** Statements that change the database's structure; asked about before they are sent. */
export const STRUCTURE_PREFIXES = ['CREATE ', 'DROP ', 'ALTER ', 'TRUNCATE ', 'VACUUM '] as const

export function changesStructure(sql: string): boolean {
  const text = sql.trim().toUpperCase()
  return STRUCTURE_PREFIXES.some((prefix) => text.startsWith(prefix))
}

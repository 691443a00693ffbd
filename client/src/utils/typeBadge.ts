export type BadgeTint = 'blue' | 'green' | 'orange' | 'purple' | 'rose' | 'grey'

const BADGES: Record<string, string> = {
  integer: 'INT',
  int: 'INT',
  bigint: 'BIGINT',
  smallint: 'SMALLINT',
  tinyint: 'TINYINT',
  boolean: 'BOOL',
  bool: 'BOOL',
  varchar: 'TEXT',
  'character varying': 'TEXT',
  text: 'TEXT',
  datetime: 'DATE',
  timestamp: 'TS',
  real: 'REAL',
  float: 'FLOAT',
  double: 'DOUBLE',
  numeric: 'NUM',
  decimal: 'DEC',
  blob: 'BLOB',
}

const TINTS: Record<string, BadgeTint> = {
  INT: 'blue',
  BIGINT: 'blue',
  SMALLINT: 'blue',
  TINYINT: 'blue',
  NUM: 'blue',
  DEC: 'blue',
  TEXT: 'green',
  CHAR: 'green',
  VARCHAR: 'green',
  REAL: 'orange',
  FLOAT: 'orange',
  DOUBLE: 'orange',
  DATE: 'purple',
  TS: 'purple',
  DATETIME: 'purple',
  BOOL: 'rose',
}

/**
 * The short badge for a declared column type: a known type maps to its
 * abbreviation, an unknown one shows its first eight characters as declared
 * (so VARCHAR(20) reads "VARCHAR("), and no type at all shows a dash.
 */
export function typeBadge(declared: string | null | undefined): { text: string; tint: BadgeTint } {
  const type = declared ?? ''
  if (!type) return { text: '—', tint: 'grey' }
  const text = BADGES[type.toLowerCase()] ?? type.slice(0, 8)
  return { text, tint: TINTS[text.toUpperCase()] ?? 'grey' }
}

import { execFileSync } from 'node:child_process'
import { mkdirSync } from 'node:fs'
import { dirname } from 'node:path'

/** Runs SQL on a database file with the sqlite3 command-line tool; returns its output. */
export function sqlite(file: string, sql: string, args: string[] = []): string {
  mkdirSync(dirname(file), { recursive: true })
  return execFileSync('sqlite3', [...args, file], { input: sql, encoding: 'utf8' })
}

/** Rows of a SELECT as JSON objects, read straight from the file. */
export function sqliteJson<T = Record<string, unknown>>(file: string, sql: string): T[] {
  const out = sqlite(file, sql, ['-json']).trim()
  return out ? (JSON.parse(out) as T[]) : []
}

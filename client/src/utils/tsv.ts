// Ranges of cells as spreadsheets put them on the clipboard: tab-separated
// fields, one line per row; a field holding a tab, a line break or a quote is
// quoted, its quotes doubled.

const NEEDS_QUOTES = /[\t\n\r"]/

function field(text: string): string {
  return NEEDS_QUOTES.test(text) ? `"${text.replace(/"/g, '""')}"` : text
}

/** The rows as TSV, each line ended by "\n" but the last. */
export function formatTsv(rows: string[][]): string {
  return rows.map((row) => row.map(field).join('\t')).join('\n')
}

/**
 * The rows of a TSV text. Lines end with "\n" or "\r\n"; a field that starts
 * with a quote runs to its closing quote, across tabs and lines. The line
 * break that spreadsheets put after the last row adds no row.
 */
export function parseTsv(text: string): string[][] {
  const rows: string[][] = []
  let row: string[] = []
  let i = 0
  const n = text.length
  for (;;) {
    let value = ''
    if (text[i] === '"') {
      i++
      for (;;) {
        const quote = text.indexOf('"', i)
        if (quote < 0) {
          value += text.slice(i)
          i = n
          break
        }
        value += text.slice(i, quote)
        i = quote + 1
        if (text[i] === '"') {
          value += '"'
          i++
        } else {
          break
        }
      }
      // Text after a closing quote (a malformed field) is kept as it is.
      const end = nextBreak(text, i)
      value += text.slice(i, end)
      i = end
    } else {
      const end = nextBreak(text, i)
      value = text.slice(i, end)
      i = end
    }
    row.push(value)
    if (i >= n) break
    if (text[i] === '\t') {
      i++
      continue
    }
    i += text[i] === '\r' && text[i + 1] === '\n' ? 2 : 1
    rows.push(row)
    row = []
    if (i >= n) return rows
  }
  rows.push(row)
  return rows
}

function nextBreak(text: string, from: number): number {
  for (let i = from; i < text.length; i++) {
    const c = text[i]
    if (c === '\t' || c === '\n' || c === '\r') return i
  }
  return text.length
}

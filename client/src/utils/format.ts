/** Digit grouping in the browser's own number format, whatever the interface language. */
export function groupDigits(value: number | bigint | null | undefined): string {
  if (value === null || value === undefined) return ''
  return new Intl.NumberFormat().format(value)
}

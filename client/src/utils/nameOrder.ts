/**
 * Names as a reader orders them: case aside, numbers by value (t2 before
 * t10); names equal that way fall back to their bytes, so the order is total.
 */
export function byName<T extends { name: string }>(locale: string): (a: T, b: T) => number {
  const collator = new Intl.Collator(locale, { numeric: true, sensitivity: 'base' })
  return (a, b) => collator.compare(a.name, b.name) || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0)
}

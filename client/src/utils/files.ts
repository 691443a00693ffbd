export const SUPPORTED_EXTENSIONS = ['db', 'sqlite', 'sqlite3', 'db3'] as const

/** The extensions as the home screen's guide lists them. */
export const SUPPORTED_EXTENSIONS_TEXT = SUPPORTED_EXTENSIONS.map((ext) => `.${ext}`).join(', ')

/** The part after the last dot (the whole name without one), compared lower-cased. */
export function isSupportedFile(name: string): boolean {
  const ext = name.slice(name.lastIndexOf('.') + 1).toLowerCase()
  return (SUPPORTED_EXTENSIONS as readonly string[]).includes(ext)
}

/** A size as every screen shows it: bytes, then KiB and MiB with one decimal ("KB", "MB"). */
export function formatFileSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`
}

/** A child of a picker directory; the root is "". */
export function childPath(dir: string, name: string): string {
  return dir ? `${dir}/${name}` : name
}

export function parentPath(dir: string): string {
  const cut = dir.lastIndexOf('/')
  return cut < 0 ? '' : dir.slice(0, cut)
}

export function lastSegment(dir: string): string {
  return dir.slice(dir.lastIndexOf('/') + 1)
}

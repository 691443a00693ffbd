import { API_BASE, apiResponse } from '@/api/client'

/** The transfer ended before the server finished the file: it would be incomplete. */
export class IncompleteDownloadError extends Error {
  constructor() {
    super('incomplete download')
    this.name = 'IncompleteDownloadError'
  }
}

/**
 * Downloads a streamed file from the API in one request. A refusal is
 * reported with the server's message; a transfer the server breaks off
 * (the statement failed half-way) rejects with IncompleteDownloadError
 * instead of saving a truncated file as if it were whole.
 */
export async function downloadFile(url: string, fileName: string): Promise<void> {
  const response = await apiResponse('GET', url.slice(API_BASE.length))
  let blob: Blob
  try {
    blob = await response.blob()
  } catch {
    throw new IncompleteDownloadError()
  }
  const href = URL.createObjectURL(blob)
  const link = document.createElement('a')
  link.href = href
  link.download = fileName
  link.style.display = 'none'
  document.body.append(link)
  link.click()
  link.remove()
  // The browser has taken the file once the click's task is over.
  setTimeout(() => URL.revokeObjectURL(href), 60_000)
}

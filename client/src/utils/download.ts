import { errorFromResponse } from '@/api/client'

/**
 * Downloads a streamed file from the API. A first request only looks at the
 * answer's status so that a refusal can be reported with the server's
 * message; it is dropped as soon as the headers arrive, and the browser then
 * fetches the file itself and streams it to disk.
 */
export async function downloadFile(url: string, fileName: string): Promise<void> {
  const probe = new AbortController()
  const response = await fetch(url, { credentials: 'include', signal: probe.signal })
  if (!response.ok) throw await errorFromResponse(response)
  probe.abort()
  const link = document.createElement('a')
  link.href = url
  link.download = fileName
  link.style.display = 'none'
  document.body.append(link)
  link.click()
  link.remove()
}

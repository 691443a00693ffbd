import { type ChildProcess, spawn } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

const CLIENT_DIR = resolve(fileURLToPath(new URL('../..', import.meta.url)))

export const SERVER_BIN = process.env.TESSALY_BIN
  ? resolve(process.env.TESSALY_BIN)
  : resolve(CLIENT_DIR, '../build/release/tessaly')

export const USER_ID = 'test-user'

export interface RunningServer {
  baseUrl: string
  port: number
  dataDir: string
  /** The folder of the test identity's files. */
  userDir: string
  workDir: string
  log: () => string
  stop: () => Promise<void>
}

export async function freePort(): Promise<number> {
  return new Promise((ok, fail) => {
    const probe = createServer()
    probe.once('error', fail)
    probe.listen(0, '127.0.0.1', () => {
      const address = probe.address()
      const port = typeof address === 'object' && address ? address.port : 0
      probe.close(() => ok(port))
    })
  })
}

async function waitForHealth(baseUrl: string, child: ChildProcess, log: () => string): Promise<void> {
  const deadline = Date.now() + 20_000
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`server exited with ${child.exitCode}:\n${log()}`)
    try {
      const response = await fetch(`${baseUrl}/health`)
      if (response.status === 200) return
    } catch {
      // Not listening yet.
    }
    await new Promise((r) => setTimeout(r, 100))
  }
  throw new Error(`server did not become healthy:\n${log()}`)
}

/**
 * Starts the server binary on a free port with a fresh data folder and a
 * fresh working directory (its settings go to ./data/settings there).
 * Sign-in is switched off unless `auth` is true; `env` adds variables and
 * `port` fixes the port (for addresses that must be known beforehand).
 */
export async function startServer(
  options: { auth?: boolean; env?: Record<string, string>; port?: number } = {},
): Promise<RunningServer> {
  if (!existsSync(SERVER_BIN)) throw new Error(`server binary not found at ${SERVER_BIN} (set TESSALY_BIN)`)
  const port = options.port ?? (await freePort())
  const dataDir = mkdtempSync(join(tmpdir(), 'tessaly-data-'))
  const workDir = mkdtempSync(join(tmpdir(), 'tessaly-work-'))
  const userDir = join(dataDir, USER_ID)
  mkdirSync(userDir, { recursive: true })
  const env: Record<string, string> = {
    ...(process.env as Record<string, string>),
    PORT: String(port),
    DATA_DIR: dataDir,
  }
  delete env.AUTH_DISABLED
  delete env.TRUST_GATEWAY_HEADERS
  if (!options.auth) env.AUTH_DISABLED = 'true'
  Object.assign(env, options.env ?? {})

  let output = ''
  const child = spawn(SERVER_BIN, [], { cwd: workDir, env, stdio: ['ignore', 'pipe', 'pipe'] })
  child.stdout?.on('data', (chunk: Buffer) => (output += chunk.toString()))
  child.stderr?.on('data', (chunk: Buffer) => (output += chunk.toString()))
  const log = () => output
  const baseUrl = `http://127.0.0.1:${port}`
  try {
    await waitForHealth(baseUrl, child, log)
  } catch (error) {
    child.kill('SIGKILL')
    throw error
  }

  return {
    baseUrl,
    port,
    dataDir,
    userDir,
    workDir,
    log,
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((r) => child.once('exit', r))
        child.kill('SIGTERM')
        const timer = setTimeout(() => child.kill('SIGKILL'), 3000)
        await exited
        clearTimeout(timer)
      }
      rmSync(dataDir, { recursive: true, force: true })
      rmSync(workDir, { recursive: true, force: true })
    },
  }
}

import { execSync } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { fileURLToPath, URL } from 'node:url'
import vue from '@vitejs/plugin-vue'
import { defineConfig } from 'vitest/config'

const root = fileURLToPath(new URL('.', import.meta.url))

// Build tools that end up credited on the acknowledgments screen next to
// the runtime dependencies; test-only packages are left out.
const BUILD_TOOLS = ['vite', '@vitejs/plugin-vue', 'typescript', 'vue-tsc']

interface PackageManifest {
  version?: string
  license?: string
  homepage?: string
  repository?: string | { url?: string }
  dependencies?: Record<string, string>
}

function readManifest(path: string): PackageManifest {
  return JSON.parse(readFileSync(path, 'utf8')) as PackageManifest
}

function repositoryLink(repo: PackageManifest['repository']): string {
  const raw = typeof repo === 'string' ? repo : (repo?.url ?? '')
  return raw
    .replace(/^git\+/, '')
    .replace(/^git:\/\//, 'https://')
    .replace(/\.git$/, '')
}

// Name, major version, licence and home page of every package the client is
// built from, read from the installed manifests so the list cannot drift.
function frontendDependencies() {
  const own = readManifest(`${root}package.json`)
  const names = [...Object.keys(own.dependencies ?? {}), ...BUILD_TOOLS]
  return names.map((name) => {
    const manifest = readManifest(`${root}node_modules/${name}/package.json`)
    const major = (manifest.version ?? '').split('.')[0] ?? ''
    return {
      name,
      version: major ? `v${major}` : '',
      license: manifest.license ?? '',
      url: manifest.homepage || repositoryLink(manifest.repository),
    }
  })
}

// Build time plus the short revision when the sources are a git checkout.
function buildId(): string {
  const time = new Date().toISOString()
  try {
    const hash = execSync('git rev-parse --short HEAD', { cwd: root, stdio: ['ignore', 'pipe', 'ignore'] })
      .toString()
      .trim()
    return hash ? `${time} (${hash})` : time
  } catch {
    return time
  }
}

export default defineConfig({
  plugins: [vue()],
  resolve: {
    alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) },
  },
  define: {
    __APP_BUILD_ID__: JSON.stringify(buildId()),
    __FRONTEND_DEPS__: JSON.stringify(frontendDependencies()),
    __VUE_I18N_FULL_INSTALL__: 'true',
    __VUE_I18N_LEGACY_API__: 'false',
    __INTLIFY_PROD_DEVTOOLS__: 'false',
  },
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    // The server caches a path for a year when it ends in a dash, a letter and
    // seven more name characters; the literal "h" guarantees the letter.
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name]-h[hash].js',
        chunkFileNames: 'assets/[name]-h[hash].js',
        assetFileNames: 'assets/[name]-h[hash][extname]',
      },
    },
  },
  server: {
    proxy: {
      '/api': 'http://127.0.0.1:3001',
      '/auth': 'http://127.0.0.1:3001',
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts'],
    restoreMocks: true,
  },
})

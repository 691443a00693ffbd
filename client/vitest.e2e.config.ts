import { defineConfig } from 'vitest/config'

// Browser flows against the real server binary and Chromium; one file at a
// time, since each starts its own server and browser.
export default defineConfig({
  test: {
    include: ['e2e/**/*.e2e.ts'],
    environment: 'node',
    testTimeout: 120_000,
    hookTimeout: 120_000,
    fileParallelism: false,
    pool: 'forks',
  },
})

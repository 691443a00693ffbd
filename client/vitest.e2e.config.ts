import { defineConfig } from 'vitest/config'

// Browser flows against the real server binary and Chromium. Each file starts
// its own server (on a free port, with its own folders), so two files run
// side by side; a third kept the two cores so busy that timed checks failed.
// The files of a worker share its loaded modules and its Chromium: loading
// those again for every file was a fifth of the run.
export default defineConfig({
  test: {
    include: ['e2e/**/*.e2e.ts'],
    environment: 'node',
    testTimeout: 120_000,
    hookTimeout: 120_000,
    pool: 'forks',
    poolOptions: { forks: { isolate: false } },
    maxWorkers: 2,
    minWorkers: 1,
    // A page under load (two files, two cores) may take more than the
    // default second to show what a poll waits for.
    expect: { poll: { timeout: 10_000 } },
  },
})

import { defineConfig } from 'vitest/config'

// Browser flows against the real server binary and Chromium. Each file starts
// its own server (on a free port, with its own folders) and its own browser,
// so two files run side by side: a browser test spends much of its time
// waiting for the page, which leaves room for the other file.
export default defineConfig({
  test: {
    include: ['e2e/**/*.e2e.ts'],
    environment: 'node',
    testTimeout: 120_000,
    hookTimeout: 120_000,
    pool: 'forks',
    maxWorkers: 2,
    minWorkers: 1,
    // A page under load (two files, two cores) may take more than the
    // default second to show what a poll waits for.
    expect: { poll: { timeout: 10_000 } },
  },
})

import { defineConfig } from 'vitest/config'

// Browser flows against the real server binary and Chromium. Each file starts
// its own server (on a free port, with its own folders) and its own browser,
// so three files run side by side: a browser test spends most of its time
// waiting for the page (two files kept two cores a third busy).
export default defineConfig({
  test: {
    include: ['e2e/**/*.e2e.ts'],
    environment: 'node',
    testTimeout: 120_000,
    hookTimeout: 120_000,
    pool: 'forks',
    maxWorkers: 3,
    minWorkers: 1,
    // A page under load (three files, two cores) may take more than the
    // default second to show what a poll waits for.
    expect: { poll: { timeout: 10_000 } },
  },
})

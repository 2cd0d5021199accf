import { defineConfig } from 'vite';

// The mock host as one classic script for browser runs without the program: it defines
// `HalvoMockHost` (createMockHost, deferred); a test puts `createMockHost().shell` in place of
// `window.__HALVO_SHELL__` before the page's own script runs.
export default defineConfig({
  build: {
    lib: { entry: 'src/lib/mock-host.ts', name: 'HalvoMockHost', formats: ['iife'], fileName: () => 'mock-host.js' },
    outDir: process.env.HALVO_MOCK_OUT_DIR || 'dist-mock',
    emptyOutDir: true,
  },
});

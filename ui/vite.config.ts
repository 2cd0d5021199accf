import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';

// The build output is compiled into the program; HALVO_UI_OUT_DIR lets each build folder keep
// its own copy (the default is ui/dist).
export default defineConfig({
  plugins: [svelte()],
  base: '/',
  build: {
    outDir: process.env.HALVO_UI_OUT_DIR || 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: 'es2022',
  },
  server: { port: 5173, strictPort: true },
});

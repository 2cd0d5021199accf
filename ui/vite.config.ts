/// <reference types="vitest/config" />
import { readFileSync } from 'node:fs';
import { defineConfig, type Plugin } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { themeRules } from './src/lib/palette';

// The logos and the demo video belong to the build output whether or not a page shown yet uses
// them: they are emitted under the same name and content hash an import would give them.
function tableAssets(): Plugin {
  const files = ['halvo-mark.png', 'halvo-title-no-bg.png', 'obs-tutorial.mp4'];
  return {
    name: 'halvo-table-assets',
    apply: 'build',
    generateBundle(_options, bundle) {
      const present = Object.values(bundle).flatMap((o) => (o.type === 'asset' ? (o.names ?? []) : []));
      for (const name of files) {
        if (present.includes(name)) continue;
        this.emitFile({ type: 'asset', name, source: readFileSync(new URL(`./src/assets/${name}`, import.meta.url)) });
      }
    },
  };
}

// The theme variables come from the one table of them, written in place of this marker.
const THEME_MARKER = '/* theme variables: src/lib/palette.ts */';
function themeVariables(): Plugin {
  return {
    name: 'halvo-theme-variables',
    transformIndexHtml: {
      order: 'pre',
      handler(html) {
        const at = html.indexOf(THEME_MARKER);
        if (at < 0) throw new Error(`index.html has no ${THEME_MARKER}`);
        const indent = html.slice(html.lastIndexOf('\n', at) + 1, at);
        return html.slice(0, at) + themeRules(indent).trimStart() + html.slice(at + THEME_MARKER.length);
      },
    },
  };
}

// The font files keep the names the asset table knows them by.
const FONT_NAMES: Record<string, string> = {
  'inter-latin-400-normal.woff2': 'inter-v20-latin-regular',
  'inter-latin-500-normal.woff2': 'inter-v20-latin-500',
  'inter-latin-600-normal.woff2': 'inter-v20-latin-600',
  'inter-latin-700-normal.woff2': 'inter-v20-latin-700',
  'space-grotesk-latin-400-normal.woff2': 'space-grotesk-v22-latin-regular',
  'space-grotesk-latin-500-normal.woff2': 'space-grotesk-v22-latin-500',
  'space-grotesk-latin-600-normal.woff2': 'space-grotesk-v22-latin-600',
  'space-grotesk-latin-700-normal.woff2': 'space-grotesk-v22-latin-700',
};

// The build output is compiled into the program; HALVO_UI_OUT_DIR lets each build folder keep
// its own copy (the default is ui/dist). One script bundle and one style sheet.
export default defineConfig({
  plugins: [svelte(), themeVariables(), tableAssets()],
  base: '/',
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
  build: {
    outDir: process.env.HALVO_UI_OUT_DIR || 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: 'es2022',
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        inlineDynamicImports: true,
        assetFileNames: (info) => {
          const name = info.names?.[0] ?? '';
          const font = FONT_NAMES[name];
          return font ? `assets/${font}-[hash][extname]` : 'assets/[name]-[hash][extname]';
        },
      },
    },
  },
  server: { port: 5173, strictPort: true },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.ts'],
    setupFiles: ['tests/setup.ts'],
    // A bound for a test or hook that hangs, not a speed limit: on a loaded 2-core machine a
    // fresh import of the modules alone can take tens of seconds.
    testTimeout: 180_000,
    hookTimeout: 180_000,
    restoreMocks: true,
  },
});

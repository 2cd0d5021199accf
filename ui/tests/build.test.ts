// @vitest-environment node
// The build output is what the program embeds: the HTML shell, one script bundle, one style
// sheet, the two logos, the demo video and the eight fonts.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';

let out = '';
beforeAll(() => {
  out = mkdtempSync(path.join(tmpdir(), 'halvo-ui-dist-'));
  execFileSync('npx', ['vite', 'build', '--logLevel', 'error'], {
    cwd: path.resolve(__dirname, '..'),
    env: { ...process.env, HALVO_UI_OUT_DIR: out },
    stdio: 'pipe',
  });
  // A whole front-end build: minutes on a loaded machine (it once took over two).
}, 900_000);
afterAll(() => rmSync(out, { recursive: true, force: true }));

const files = () =>
  readdirSync(out, { recursive: true, withFileTypes: true })
    .filter((d) => d.isFile())
    .map((d) => path.relative(out, path.join(d.parentPath, d.name)))
    .sort();

const H = '[A-Za-z0-9_-]{8}';
const EXPECTED = [
  `assets/halvo-mark-${H}\\.png`,
  `assets/halvo-title-no-bg-${H}\\.png`,
  `assets/index-${H}\\.css`,
  `assets/index-${H}\\.js`,
  `assets/obs-tutorial-${H}\\.mp4`,
  ...['inter-v20', 'space-grotesk-v22'].flatMap((f) => ['regular', '500', '600', '700'].map((w) => `assets/${f}-latin-${w}-${H}\\.woff2`)),
  'index.html',
];

function pngSize(file: string): [number, number] {
  const b = readFileSync(path.join(out, file));
  expect(b.subarray(1, 4).toString()).toBe('PNG');
  return [b.readUInt32BE(16), b.readUInt32BE(20)];
}

describe('the build output', () => {
  test('holds exactly the fourteen files of the asset table', () => {
    const got = files();
    expect(got.length).toBe(EXPECTED.length);
    for (const pattern of EXPECTED) expect(got.filter((f) => new RegExp(`^${pattern}$`).test(f)), pattern).toHaveLength(1);
  });

  test('the logos have their pixel sizes', () => {
    const f = files();
    expect(pngSize(f.find((x) => x.includes('halvo-mark-'))!)).toEqual([532, 532]);
    expect(pngSize(f.find((x) => x.includes('halvo-title-no-bg-'))!)).toEqual([1547, 494]);
  });

  test('the HTML shell: language, title, viewport, the two files in cross-origin mode, eight fonts, one empty mount point', () => {
    const html = readFileSync(path.join(out, 'index.html'), 'utf8');
    const f = files();
    const js = f.find((x) => x.endsWith('.js'))!;
    const css = f.find((x) => x.endsWith('.css'))!;
    expect(html).toMatch(/<html lang="en">/);
    expect(html).toMatch(/<meta charset="UTF-8" \/>/);
    expect(html).toContain('<meta name="viewport" content="width=device-width, initial-scale=1.0" />');
    expect(html).toContain('<title>Halvo</title>');
    expect(html).toContain(`<script type="module" crossorigin src="/${js}"></script>`);
    expect(html).toContain(`<link rel="stylesheet" crossorigin href="/${css}">`);
    expect(html).toMatch(/<body>\s*<div id="app"><\/div>\s*<\/body>/);
    const faces = [...html.matchAll(/@font-face\s*{([^}]*)}/g)].map((m) => m[1]);
    expect(faces).toHaveLength(8);
    const described = faces.map((face) => {
      const family = /font-family: '([^']+)'/.exec(face)![1];
      const weight = /font-weight: (\d+)/.exec(face)![1];
      const url = /url\('\/([^']+)'\) format\('woff2'\)/.exec(face)![1];
      expect(face).toContain('font-style: normal');
      expect(face).toContain('font-display: swap');
      expect(f).toContain(url);
      return `${family} ${weight}`;
    });
    expect(described.sort()).toEqual(
      ['Inter', 'Space Grotesk'].flatMap((fam) => ['400', '500', '600', '700'].map((w) => `${fam} ${w}`)).sort(),
    );
    expect(html).toContain(":root[data-theme='light']");
    // The shell's own style block is the fonts, the theme and a few element rules; a class rule
    // here would reach into every component.
    const inline = /<style>([\s\S]*?)<\/style>/.exec(html)![1].replace(/\/\*[\s\S]*?\*\//g, '');
    const selectors = [...inline.matchAll(/([^{}]+){[^{}]*}/g)].map((m) => m[1].replace(/\s+/g, ' ').trim());
    expect([...new Set(selectors)]).toEqual([
      '@font-face',
      ':root',
      ":root[data-theme='light']",
      '*, *::before, *::after',
      'body',
      'button, input, select, textarea',
    ]);
  });

  // A variable that nothing sets draws nothing: no error anywhere, a colour simply missing.
  test('every variable the styles read without a fallback is set: by the theme in the HTML shell, or by a style or script', () => {
    const f = files();
    const [html, css, js] = ['index.html', f.find((x) => x.endsWith('.css'))!, f.find((x) => x.endsWith('.js'))!].map((x) =>
      readFileSync(path.join(out, x), 'utf8'),
    );
    const names = (text: string, pattern: RegExp) => new Set([...text.matchAll(pattern)].map((m) => m[1]));
    const read = names(css + js, /var\((--[\w-]+)\)/g);
    const set = new Set([...names(html + css, /(--[\w-]+)\s*:/g), ...names(js, /["'`](--[\w-]+)["'`]/g)]);
    expect(read.size).toBeGreaterThan(40);
    expect([...read].filter((v) => !set.has(v))).toEqual([]);
    for (const name of ['--scrim-wizard', '--swatch-dark-bg', '--orange']) expect(html).toMatch(new RegExp(`${name}: #`));
  });
});

// The theme variables, in one table. The build writes them into index.html as the root element's
// custom properties (vite.config.ts); what must show a theme's colours whatever theme is shown,
// the canvas trace and the theme swatches, takes them from here too.

/** The dark theme: the root element's values. */
export const DARK = {
  '--bg': '#0e0e0e',
  '--surface-low': '#131313',
  '--surface-mid': '#1a1a1a',
  '--surface-high': '#262626',
  '--primary': '#00F3FF',
  '--primary-dim': 'rgba(0, 243, 255, 0.15)',
  '--primary-glow': 'rgba(0, 243, 255, 0.3)',
  '--secondary': '#FF1744',
  '--secondary-dim': 'rgba(255, 23, 68, 0.15)',
  '--tertiary': '#0983D6',
  '--text': '#ffffff',
  '--text-secondary': '#adaaaa',
  '--text-dim': '#6b6b6b',
  '--outline': 'rgba(72, 72, 71, 0.15)',
  '--green': '#4ade80',
  '--yellow': '#fbbf24',
  '--red': '#FF1744',
} as const;

/** The light theme: the values while the root element carries `data-theme` "light". */
export const LIGHT: Record<keyof typeof DARK, string> = {
  '--bg': '#f0f0f0',
  '--surface-low': '#e5e5e5',
  '--surface-mid': '#dcdcdc',
  '--surface-high': '#d0d0d0',
  '--primary': '#0098a3',
  '--primary-dim': 'rgba(0, 152, 163, 0.12)',
  '--primary-glow': 'rgba(0, 152, 163, 0.25)',
  '--secondary': '#d4001a',
  '--secondary-dim': 'rgba(212, 0, 26, 0.1)',
  '--tertiary': '#0768a8',
  '--text': '#121212',
  '--text-secondary': '#555555',
  '--text-dim': '#888888',
  '--outline': 'rgba(0, 0, 0, 0.08)',
  '--green': '#16a34a',
  '--yellow': '#ca8a04',
  '--red': '#d4001a',
};

/** The same in both themes. */
export const FIXED = {
  '--font-display': "'Space Grotesk', sans-serif",
  '--font-body': "'Inter', sans-serif",
  '--ease-snappy': 'cubic-bezier(0.2, 0, 0, 1)',
  '--danger': '#ff5566',
  '--danger-dim': '#ff505a26',
  '--danger-frame': 'rgba(255, 80, 90, 0.25)',
  '--amber': '#f59e0b',
  '--amber-dim': 'rgba(245, 158, 11, 0.1)',
  '--amber-frame': 'rgba(245, 158, 11, 0.2)',
  '--orange': '#FF6B35',
  '--black': '#000000',
  '--white': '#ffffff',
  // Black laid over what is behind: backdrops, and controls drawn over a picture.
  '--scrim-wizard': '#000000c7',
  '--scrim-fullscreen': '#000000eb',
  '--scrim-video-button': '#000000a0',
  '--scrim-skin-badge': 'rgba(0, 0, 0, 0.7)',
  '--scrim-skin-delete': 'rgba(0, 0, 0, 0.75)',
  '--shadow-wizard': '#00000080',
  '--shadow-toast': 'rgba(0, 0, 0, 0.35)',
  // White at a low alpha: faint edges and a hover tint.
  '--edge-swatch': 'rgba(255, 255, 255, 0.08)',
  '--edge-skin-delete': 'rgba(255, 255, 255, 0.15)',
  '--hover-faq': '#ffffff08',
  // A theme swatch shows that theme's background and surface in either theme.
  '--swatch-dark-bg': DARK['--bg'],
  '--swatch-dark-surface': DARK['--surface-high'],
  '--swatch-light-bg': LIGHT['--bg'],
  '--swatch-light-surface': LIGHT['--surface-low'],
} as const;

/** A "#rrggbb" colour at an alpha, written "rgba(r, g, b, a)". */
export function withAlpha(hex: string, alpha: number): string {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(hex);
  if (!m) throw new Error(`not a #rrggbb colour: ${hex}`);
  const [r, g, b] = m.slice(1).map((h) => parseInt(h, 16));
  return `rgba(${r}, ${g}, ${b}, ${alpha})`;
}

const block = (selector: string, values: Record<string, string>, indent: string) =>
  [`${indent}${selector} {`, ...Object.entries(values).map(([name, value]) => `${indent}  ${name}: ${value};`), `${indent}}`].join('\n');

/** The style rules that set the variables: the dark and fixed ones on the root, then the light ones. */
export function themeRules(indent = ''): string {
  return [block(':root', { ...DARK, ...FIXED }, indent), block(":root[data-theme='light']", LIGHT, indent)].join('\n');
}

import { describe, expect, test } from 'vitest';
import { freshApp } from './harness';

describe('BrandMark', () => {
  test.each([
    ['mark', 'sm', { width: '36px', height: '36px' }],
    ['mark', 'xxl', { width: '200px', height: '200px' }],
    ['inline', 'md', { img: '96px', font: '10px', spacing: '2.5px' }],
    ['wordmark', 'lg', { stack: '280px', font: '17.5px', spacing: '1.75px' }],
    ['wordmark', 'sm', { stack: '56px', font: '8.008px', spacing: '2.016px' }],
  ] as const)('%s at %s', async (variant, size, want) => {
    const app = await freshApp({ dom: true });
    const BrandMark = (await import('../src/components/BrandMark.svelte')).default;
    const { container } = app.dom.render(BrandMark, { variant, size });
    const root = container.querySelector('[role="img"]') as HTMLElement;
    expect(root.getAttribute('aria-label')).toBe('Halvo Biometric');
    for (const img of container.querySelectorAll('img')) {
      expect(img.getAttribute('alt')).toBe('');
      expect(img.getAttribute('aria-hidden')).toBe('true');
    }
    const subtitle = container.querySelector('.subtitle') as HTMLElement | null;
    if ('width' in want) {
      expect(root.style.width).toBe(want.width);
      expect(root.style.height).toBe(want.height);
      expect(subtitle).toBeNull();
    } else {
      expect(subtitle!.textContent).toBe('Biometric');
      expect(subtitle!.style.letterSpacing).toBe(want.spacing);
      expect(parseFloat(subtitle!.style.fontSize)).toBeCloseTo(parseFloat(want.font), 3);
      if ('img' in want) expect((container.querySelector('img') as HTMLElement).style.width).toBe(want.img);
      else expect((container.querySelector('.stack') as HTMLElement).style.width).toBe(want.stack);
    }
  });
});

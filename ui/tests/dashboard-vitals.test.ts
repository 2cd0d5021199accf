import { describe, expect, test } from 'vitest';
import { freshApp, settle } from './harness';

const vitals = (v: Record<string, unknown> = {}) => ({ bpm: 72, stress: null, stressBand: null, rmssd: null, sdnn: null, pnn50: null, ...v });

async function rendered(component: string, v: Record<string, unknown> | null) {
  const app = await freshApp({ dom: true });
  const C = (await import(`../src/components/dashboard/${component}.svelte`)).default;
  app.dom.render(C);
  app.stores.monitorSnapshot.set({ ...app.stores.defaultMonitorSnapshot(), vitals: v as never });
  await settle();
  return app;
}

const text = (id: string) => document.querySelector(`[data-testid="${id}"]`)!.textContent!.trim();

describe('the heart-rate display', () => {
  test.each([
    ['no vitals', null, '--', 'AWAITING SIGNAL', false],
    ['rmssd present', vitals({ bpm: 64, rmssd: 42 }), '64', 'RR LINKED', true],
    ['rmssd null', vitals({ bpm: 131 }), '131', 'BPM ONLY', true],
  ])('%s', async (_, v, value, signal, beating) => {
    await rendered('BpmDisplay', v);
    expect(text('bpm-value')).toBe(value);
    expect(text('bpm-signal')).toBe(signal);
    // The beat and the red colour belong to the live state; without vitals the heart stands still in dim.
    expect(document.querySelector('[data-testid="bpm-display"]')!.classList.contains('live')).toBe(beating);
    expect(document.querySelector('[data-testid="bpm-heart"] svg path')!.getAttribute('fill')).toBe('currentColor');
  });
});

describe('the formatters', () => {
  test.each([
    [-59, 'STRONG'],
    [-30, 'STRONG'],
    [-60, 'MEDIUM'],
    [-79, 'MEDIUM'],
    [-80, 'WEAK'],
    [-100, 'WEAK'],
    [null, 'UNKNOWN'],
    [undefined, 'UNKNOWN'],
  ])('rssi %s reads %s', async (rssi, label) => {
    const { signalLabel } = await import('../src/lib/dashboard');
    expect(signalLabel(rssi)).toBe(label);
  });

  test.each([
    [0, '00:00'],
    [null, '00:00'],
    [59.9, '00:59'],
    [61, '01:01'],
    [3_600, '60:00'],
    [6_000, '100:00'],
  ])('clock at %s s reads %s', async (secs, clock) => {
    const { formatClock } = await import('../src/lib/dashboard');
    expect(formatClock(secs)).toBe(clock);
  });

  test.each([
    [42, '42.0'],
    [7.5, '7.5'],
    [0, '0.0'],
    [12.34, '12.3'],
    [null, '--'],
  ])('HRV value %s reads %s', async (value, text) => {
    const { formatHrv } = await import('../src/lib/dashboard');
    expect(formatHrv(value)).toBe(text);
  });

  test.each([
    ['low', 'LOW', 'var(--primary)'],
    ['moderate', 'MODERATE', 'var(--yellow)'],
    ['highFocus', 'HIGH FOCUS', 'var(--orange)'],
    ['peak', 'PEAK', 'var(--secondary)'],
    [null, '', 'var(--text-dim)'],
    ['toString', '', 'var(--text-dim)'],
  ])('band %s: %j in %s', async (band, label, colour) => {
    const { stressBand } = await import('../src/lib/dashboard');
    expect(stressBand(band)).toEqual({ label, colour });
  });
});

describe('the stress gauge', () => {
  test.each([
    ['no vitals', null, '--', '', '', '0 283', false],
    ['vitals without a score', vitals(), '--', '', '', '0 283', true],
    ['a present score of 0', vitals({ stress: 0, stressBand: 'low' }), '0', 'LOW', '0 / 100', '0 283', false],
    ['a full score', vitals({ stress: 100, stressBand: 'peak' }), '100', 'PEAK', '100 / 100', '283 283', false],
    ['a half rounds upward', vitals({ stress: 47.5, stressBand: 'moderate' }), '48', 'MODERATE', '48 / 100', `${0.475 * 283} 283`, false],
  ])('%s', async (_, v, value, band, of, dash, calibrating) => {
    await rendered('StressGauge', v);
    expect(text('stress-value')).toBe(value);
    expect(text('stress-band')).toBe(band);
    expect(text('stress-of')).toBe(of);
    const arc = document.querySelector('[data-testid="stress-arc"]')!;
    expect((arc as SVGElement).style.strokeDasharray.replace(/px/g, '').replace(/,/g, '')).toBe(dash);
    // No arc at all for a zero dash, not the dot a round cap would leave.
    expect(arc.classList.contains('none')).toBe(dash.startsWith('0 '));
    expect(document.querySelector('[data-testid="stress-calibrating"]')?.textContent ?? null).toBe(calibrating ? 'CALIBRATING...' : null);
  });

  test.each([
    ['nothing shown yet: the exact length', 50, null, 1, 141.5],
    ['less than a pixel from the shown one: kept', 50.2, 141.5, 1, 141.5],
    ['a pixel or more: followed', 50.3, 141.5, 1, 0.503 * 283],
    ['at twice the pixel ratio half of that is a pixel', 50.2, 141.5, 2, 0.502 * 283],
    ['no score: no arc, however close', 0, 0.3, 1, 0],
    ['a full score: the full ring, however close', 100, 282.8, 1, 283],
  ])('the ring length shown: %s', async (_, score, shown, ratio, length) => {
    const { shownDashLength } = await import('../src/lib/dashboard');
    expect(shownDashLength(score, shown, ratio)).toBeCloseTo(length, 9);
  });

  test('the band colour is the ring and centre colour', async () => {
    await rendered('StressGauge', vitals({ stress: 80, stressBand: 'highFocus' }));
    expect(document.querySelector<HTMLElement>('[data-testid="stress-gauge"]')!.style.getPropertyValue('--band')).toBe('var(--orange)');
  });
});

describe('the HRV panel', () => {
  const cells = () => Array.from(document.querySelectorAll('[data-testid="hrv-cell"]')).map((c) =>
      Array.from(c.querySelectorAll('.label, .value, .unit'), (e) => e.textContent).join(' '),
    );
  test.each([
    ['no vitals', null, ['RMSSD -- ms', 'SDNN -- ms', 'pNN50 -- %'], false],
    ['all present', vitals({ rmssd: 42, sdnn: 7.5, pnn50: 12.34 }), ['RMSSD 42.0 ms', 'SDNN 7.5 ms', 'pNN50 12.3 %'], false],
    ['no RR intervals', vitals({ sdnn: 30 }), ['RMSSD -- ms', 'SDNN 30.0 ms', 'pNN50 -- %'], true],
  ])('%s', async (_, v, expected, note) => {
    await rendered('HrvPanel', v);
    expect(cells()).toEqual(expected);
    expect(document.querySelector('[data-testid="hrv-note"]')?.textContent ?? null).toBe(note ? 'CHEST STRAP RECOMMENDED FOR HRV' : null);
  });
});

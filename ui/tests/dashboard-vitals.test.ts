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

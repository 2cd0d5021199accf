import { describe, expect, test } from 'vitest';
import { ble, freshApp, settle } from './harness';

// The state events come ten times a second while a session runs, each a new object whatever it
// holds: the page's elements change only where what they show changes.
const vitals = (v: Record<string, unknown> = {}) => ({ bpm: 72, stress: 31.2, stressBand: 'moderate', rmssd: 40, sdnn: 50, pnn50: 12, ...v });

async function watched() {
  const app = await freshApp({ dom: true });
  for (const c of [
    await import('../src/components/dashboard/BpmDisplay.svelte'),
    await import('../src/components/dashboard/StressGauge.svelte'),
    await import('../src/components/dashboard/HrvPanel.svelte'),
    await import('../src/components/dashboard/SessionPanel.svelte'),
    await import('../src/components/BleStatusPill.svelte'),
  ])
    app.dom.render(c.default);
  const s = app.stores;
  const push = (elapsed: number, v: Record<string, unknown> = {}) => {
    s.monitorSnapshot.set({ ...s.defaultMonitorSnapshot(), ble: ble('connected') as never, vitals: vitals(v) as never });
    s.bleState.set(ble('connected') as never);
    s.timerState.set({ running: true, elapsedSecs: elapsed });
    s.sessionState.set({ ...s.defaultSessionState(), active: true, recordCount: 5 } as never);
  };
  push(12.05);
  await settle();
  const changes: string[] = [];
  const observer = new MutationObserver((records) => {
    for (const r of records) {
      const el = (r.target.nodeType === Node.TEXT_NODE ? r.target.parentElement : r.target) as Element;
      changes.push(`${r.type} ${el.closest('[data-testid]')?.getAttribute('data-testid') ?? el.tagName}${r.attributeName ? ' ' + r.attributeName : ''}`);
    }
  });
  observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  const flush = async () => {
    await settle();
    const seen = [...changes, ...observer.takeRecords().map((r) => r.type)];
    changes.length = 0;
    return seen;
  };
  return { push, flush };
}

describe('the dashboard under ten updates a second', () => {
  test('updates that change nothing shown touch no element', async () => {
    const page = await watched();
    for (let i = 1; i < 10; ++i) page.push(12.05 + i / 10);
    expect(await page.flush()).toEqual([]);
  });

  test.each([
    ['the clock passes a second', 13.0, {}, 'session-clock'],
    ['the heart rate', 12.5, { bpm: 73 }, 'bpm-value'],
    ['the rounded stress score', 12.5, { stress: 31.6 }, 'stress-value'],
    ['an HRV value', 12.5, { rmssd: 41 }, 'hrv-cell'],
    ['the stress ring follows the unrounded score by a pixel', 12.5, { stress: 31.48 }, 'stress-arc'],
  ])('%s: that element changes', async (_, elapsed, v, where) => {
    const page = await watched();
    page.push(elapsed, v);
    const seen = await page.flush();
    expect(seen.length).toBeGreaterThan(0);
    expect(seen.some((c) => c.includes(where))).toBe(true);
  });

  test('scores a fraction of a pixel apart leave the ring as it is, and their sum moves it', async () => {
    const page = await watched();
    // 0.1 of a score is 0.28 of the ring's 100 units, 0.4 px at 140 px.
    page.push(12.5, { stress: 31.3 });
    page.push(12.6, { stress: 31.4 });
    expect(await page.flush()).toEqual([]);
    page.push(12.7, { stress: 31.5 });
    expect((await page.flush()).some((c) => c.includes('stress-arc'))).toBe(true);
  });
});

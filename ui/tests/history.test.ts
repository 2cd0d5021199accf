import { get } from 'svelte/store';
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { ble, freshApp, settle } from './harness';

const T0 = Date.UTC(2026, 11, 16, 12, 0, 0);
const snapshot = (bpm: number | null) => ({
  ble: ble('connected'),
  vitals: bpm === null ? null : { bpm, stress: null, stressBand: null, rmssd: null, sdnn: null, pnn50: null },
  session: { running: true, elapsedSecs: 1 },
});

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
});
afterEach(() => vi.useRealTimers());

async function monitored() {
  const app = await freshApp();
  app.mock.answer('get_monitor_state', snapshot(99));
  await app.init.initMonitor();
  return app;
}

test('the snapshot adds nothing; each delivery with vitals adds a point at reception time', async () => {
  const app = await monitored();
  expect(get(app.stores.monitorSnapshot).vitals?.bpm).toBe(99);
  expect(get(app.stores.bpmHistory)).toEqual([]);
  app.mock.emit('monitor-state-changed', snapshot(70));
  vi.setSystemTime(T0 + 100);
  app.mock.emit('monitor-state-changed', snapshot(70));
  expect(get(app.stores.bpmHistory)).toEqual([
    { time: T0, bpm: 70 },
    { time: T0 + 100, bpm: 70 },
  ]);
});

test.each([
  ['just inside the window', 299_999, [70, 71]],
  ['exactly 300 000 ms old', 300_000, [71]],
  ['older', 300_001, [71]],
])('a point %s', async (_what, later, kept) => {
  const app = await monitored();
  app.mock.emit('monitor-state-changed', snapshot(70));
  vi.setSystemTime(T0 + later);
  app.mock.emit('monitor-state-changed', snapshot(71));
  expect(get(app.stores.bpmHistory).map((p) => p.bpm)).toEqual(kept);
});

test('a payload without vitals adds nothing and prunes nothing', async () => {
  const app = await monitored();
  app.mock.emit('monitor-state-changed', snapshot(70));
  vi.setSystemTime(T0 + 400_000);
  app.mock.emit('monitor-state-changed', snapshot(null));
  await settle();
  expect(get(app.stores.bpmHistory)).toEqual([{ time: T0, bpm: 70 }]);
  expect(get(app.stores.monitorSnapshot).vitals).toBeNull();
});

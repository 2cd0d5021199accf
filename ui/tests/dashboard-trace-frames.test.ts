import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { freshApp, settle } from './harness';
import { frameInputs, samePicture } from '../src/lib/trace';

// W 338 gives a plot 300 px wide: the time axis moves one CSS pixel every second.
const W = 338;
const H = 116;
const NOW = 1_800_000_000_000;

describe('whether a frame changes the picture', () => {
  const history = [
    { time: NOW - 2_000, bpm: 70 },
    { time: NOW - 1_000, bpm: 72 },
  ];
  const at = (now: number, o: Partial<{ history: typeof history; width: number; height: number; ratio: number; fonts: number }> = {}) =>
    frameInputs(o.history ?? history, now, o.width ?? W, o.height ?? H, o.ratio ?? 1, o.fonts ?? 0);

  test.each([
    ['nothing changed', at(NOW), true],
    ['the clock moved less than a device pixel', at(NOW + 999), true],
    ['the clock moved a device pixel', at(NOW + 1_000), false],
    ['at ratio 2 half a second is a device pixel', at(NOW + 500, { ratio: 2 }), false],
    ['a new history list', at(NOW, { history: [...history] }), false],
    ['another width', at(NOW, { width: W + 1 }), false],
    ['another height', at(NOW, { height: H - 1 }), false],
    ['another pixel ratio', at(NOW, { ratio: 1.5 }), false],
    ['a font finished loading', at(NOW, { fonts: 1 }), false],
  ])('%s: same picture %s', (_, next, same) => {
    const base = next.ratio === 2 ? at(NOW, { ratio: 2 }) : at(NOW);
    expect(samePicture(base, next)).toBe(same);
  });

  test('the waiting text does not move with the clock; nothing drawn yet is never the same', () => {
    expect(samePicture(at(NOW, { history: [] }), at(NOW + 60_000, { history: [] }))).toBe(false); // two empty lists
    const empty: typeof history = [];
    expect(samePicture(at(NOW, { history: empty }), at(NOW + 60_000, { history: empty }))).toBe(true);
    expect(samePicture(null, at(NOW))).toBe(false);
  });
});

/**
 * The trace component on a canvas whose layout box, pixel ratio, animation frames and clock the
 * test sets; it counts the assignments of the backing size and the frames actually drawn.
 */
async function mountedTrace() {
  const app = await freshApp({ dom: true });
  const box = { width: W, height: H };
  let now = NOW;
  let ratio = 1;
  let hidden = false;
  const frames = new Map<number, FrameRequestCallback>();
  let nextId = 1;
  vi.spyOn(Date, 'now').mockImplementation(() => now);
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => (frames.set(nextId, cb), nextId++));
  vi.stubGlobal('cancelAnimationFrame', (id: number) => frames.delete(id));
  Object.defineProperty(window, 'devicePixelRatio', { configurable: true, get: () => ratio });
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
  const fonts = new EventTarget();
  Object.defineProperty(document, 'fonts', { configurable: true, value: fonts });

  let cleared = 0;
  const ctx = new Proxy({} as Record<string | symbol, unknown>, {
    get: (t, k) => {
      if (k === 'clearRect') return () => (cleared += 1);
      if (k === 'createLinearGradient') return () => ({ addColorStop() {} });
      return k in t ? t[k] : () => {};
    },
    set: (t, k, v) => ((t[k] = v), true),
  });
  const assigned = { width: 0, height: 0 };
  const backing = { width: 300, height: 150 };
  const spy = (el: HTMLCanvasElement) => {
    el.getBoundingClientRect = () => ({ ...box, x: 0, y: 0, top: 0, left: 0, right: box.width, bottom: box.height }) as DOMRect;
    for (const k of ['width', 'height'] as const)
      Object.defineProperty(el, k, {
        get: () => backing[k],
        set: (v: number) => ((backing[k] = v), (assigned[k] += 1)),
      });
  };
  // The canvas takes the stubs when the component first asks it for its context.
  const stubbed = new WeakSet<HTMLCanvasElement>();
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockImplementation(function (this: HTMLCanvasElement) {
    if (!stubbed.has(this)) stubbed.add(this), spy(this);
    return ctx as never;
  } as never);
  const C = (await import('../src/components/dashboard/LiveTraceGraph.svelte')).default;
  app.dom.render(C);

  return {
    stores: app.stores,
    backing,
    assigned,
    fonts,
    drawn: () => cleared,
    pending: () => frames.size,
    setNow: (t: number) => (now = t),
    /** The clock and the timers move on together. */
    advance: (ms: number) => {
      now += ms;
      vi.advanceTimersByTime(ms);
    },
    resize: (width: number, height: number, r = ratio) => {
      Object.assign(box, { width, height });
      ratio = r;
      window.dispatchEvent(new Event('resize'));
    },
    setHidden: (h: boolean) => {
      hidden = h;
      document.dispatchEvent(new Event('visibilitychange'));
    },
    /** Runs the animation frames now pending, `count` times over. */
    async run(count = 1) {
      for (let i = 0; i < count; ++i) {
        const due = [...frames.values()];
        frames.clear();
        for (const cb of due) cb(now);
      }
      await settle();
    },
    point: (bpm: number) => app.stores.bpmHistory.update((h) => [...h, { time: now, bpm }]),
  };
}

describe('the live trace on its canvas', () => {
  beforeEach(() => {
    vi.restoreAllMocks();
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  test('the backing store is assigned once and not again while the layout size and pixel ratio hold', async () => {
    const t = await mountedTrace();
    await t.run();
    expect(t.backing).toEqual({ width: W, height: H });
    expect(t.assigned).toEqual({ width: 1, height: 1 });
    for (let i = 0; i < 20; ++i) {
      t.point(70 + i);
      t.setNow(NOW + i * 2_000);
      await t.run();
    }
    expect(t.drawn()).toBe(21);
    expect(t.assigned).toEqual({ width: 1, height: 1 });

    t.resize(400, H);
    await t.run();
    expect(t.assigned).toEqual({ width: 2, height: 1 });
    t.resize(400, H, 2);
    await t.run();
    expect(t.backing).toEqual({ width: 800, height: 2 * H });
    expect(t.assigned).toEqual({ width: 3, height: 2 });
  });

  test('a frame is asked for only when the picture may change: data, the clock, a font, the size', async () => {
    const t = await mountedTrace();
    await t.run();
    expect(t.drawn()).toBe(1); // the waiting text
    t.advance(60_000);
    await t.run(10);
    expect([t.drawn(), t.pending()]).toEqual([1, 0]);

    t.point(70);
    t.setNow(NOW + 61_000);
    t.point(72);
    await t.run(5);
    expect(t.drawn()).toBe(2);
    // The plot is 300 px wide: the time axis moves a pixel a second.
    t.advance(999);
    expect(t.pending()).toBe(0);
    t.advance(1);
    expect(t.pending()).toBe(1);
    await t.run();
    expect(t.drawn()).toBe(3);

    t.fonts.dispatchEvent(new Event('loadingdone'));
    await t.run();
    expect(t.drawn()).toBe(4);
    t.resize(W, H + 10);
    await t.run(3);
    expect(t.drawn()).toBe(5);
    // Between two pixels of the clock nothing is asked for.
    expect(t.pending()).toBe(0);
    expect(vi.getTimerCount()).toBe(1);
  });

  test('while the page is hidden no frame is requested; shown again, it draws what changed meanwhile', async () => {
    const t = await mountedTrace();
    await t.run();
    t.setHidden(true);
    expect(t.pending()).toBe(0);
    t.point(70);
    t.point(71);
    await t.run(5);
    expect(t.drawn()).toBe(1);
    t.setHidden(false);
    expect(t.pending()).toBe(1);
    await t.run();
    expect(t.drawn()).toBe(2);
  });
});

import { describe, expect, test } from 'vitest';
import { coordinateBuffer, drawTrace, traceGeometry, type TraceContext, type TraceDrawing } from '../src/lib/trace';

// W 338 × H 116 gives a plot of 300 × 100 from (30, 8): one pixel per second across, one per
// percent of the range down.
const W = 338;
const H = 116;
const NOW = 1_800_000_000_000;
const at = (secondsAgo: number, bpm: number) => ({ time: NOW - secondsAgo * 1000, bpm });
const steady = (bpms: number[]) => bpms.map((b, i) => at(bpms.length - 1 - i, b));

/** A segment's x, y pairs as points. */
const pointsOf = (xy: Float64Array) => Array.from({ length: xy.length / 2 }, (_, i) => ({ x: xy[i * 2], y: xy[i * 2 + 1] }));

const trace = (d: TraceDrawing) => {
  if (d.kind !== 'trace') throw new Error('expected a trace');
  return d;
};

describe('the trace geometry', () => {
  test.each([
    ['no point', []],
    ['one point', [at(1, 70)]],
  ])('%s: the waiting text in the middle', (_, history) => {
    expect(traceGeometry(history, NOW, W, H)).toEqual({ kind: 'empty', x: W / 2, y: H / 2 });
  });

  test.each([
    ['rates from 60 to 80', [60, 72, 80], 50, 90, [60, 80]],
    ['all at 45: the floor of 40 holds', [45, 45], 40, 55, [40]],
    ['from 42 to 100', [42, 100], 40, 110, [40, 60, 80, 100]],
    ['a bound on a multiple of 20 is a line', [70, 90], 60, 100, [60, 80, 100]],
  ])('%s: range %d to %d, grid %j', (_, bpms, lo, hi, values) => {
    const d = trace(traceGeometry(steady(bpms), NOW, W, H));
    expect([d.lo, d.hi]).toEqual([lo, hi]);
    expect(d.grid.map((g) => g.value)).toEqual(values);
    for (const g of d.grid) {
      expect(g.y).toBeCloseTo(108 - ((g.value - lo) / (hi - lo)) * 100);
      expect([g.x1, g.x2, g.labelX, g.labelY]).toEqual([30, W - 8, 25, g.y + 3]);
    }
  });

  test('points map onto the plot: now at the right edge, five minutes ago at the left, the bounds at its edges', () => {
    // One point a second over the whole window: 60 at its start, 100 in its middle, 80 now.
    const history = Array.from({ length: 301 }, (_, i) => at(300 - i, i === 0 ? 60 : i === 150 ? 100 : i === 300 ? 80 : 70));
    const d = trace(traceGeometry(history, NOW, W, H));
    expect([d.lo, d.hi]).toEqual([50, 110]);
    expect(d.segments).toHaveLength(1);
    const points = pointsOf(d.segments[0]);
    expect([points[0].x, points[150].x, points[300].x]).toEqual([30, 180, 330]);
    expect(points[0].y).toBeCloseTo(108 - (10 / 60) * 100);
    expect(points[150].y).toBeCloseTo(108 - (50 / 60) * 100);
    expect(points[300].y).toBeCloseTo(108 - (30 / 60) * 100);
    expect(d.plot).toEqual({ x: 30, y: 8, width: 300, height: 100 });
  });

  test.each([
    ['5 000 ms apart: one segment', [0, 5_000, 10_000], [3]],
    ['5 001 ms apart: a new segment', [0, 5_000, 10_001, 11_000], [2, 2]],
    ['two points 6 s apart: two lone points, nothing drawn', [0, 6_000], []],
    ['a lone point between two gaps is left out', [0, 1_000, 7_000, 13_000, 14_000], [2, 2]],
  ])('%s', (_, times, sizes) => {
    const history = times.map((t) => ({ time: NOW - 20_000 + t, bpm: 70 }));
    const d = trace(traceGeometry(history, NOW, W, H));
    expect(d.segments.map((s) => s.length / 2)).toEqual(sizes);
    expect(d.grid.length).toBeGreaterThan(0);
  });

  test.each([
    ['every rate equal', [70, 70, 70], false],
    ['all at 30: an empty range', [30, 30], true],
    ['all below 30: an inverted range', [20, 25, 28], true],
    ['zero beats', [0, 0], true],
  ])('%s: finite, the line flat in the middle', (_, bpms, noGrid) => {
    const d = trace(traceGeometry(steady(bpms), NOW, W, H));
    for (const p of d.segments.flatMap(pointsOf)) {
      expect(Number.isFinite(p.x)).toBe(true);
      expect(p.y).toBeCloseTo(58);
    }
    expect(d.segments.flatMap(pointsOf)).toHaveLength(bpms.length);
    if (noGrid) expect(d.grid).toEqual([]);
    for (const g of d.grid) expect(Number.isFinite(g.y)).toBe(true);
  });

  test('a frame given a large enough buffer draws into it, the same picture as without one', () => {
    // Two segments: the gap after the third point breaks the line.
    const history = [at(30, 60), at(29, 70), at(28, 65), at(10, 80), at(9, 75)];
    const fresh = trace(traceGeometry(history, NOW, W, H));
    const buffer = coordinateBuffer(null, history.length);
    expect(coordinateBuffer(buffer, history.length)).toBe(buffer);
    buffer.fill(-1);
    const kept = trace(traceGeometry(history, NOW, W, H, buffer));
    expect(kept.segments.map(pointsOf)).toEqual(fresh.segments.map(pointsOf));
    for (const s of kept.segments) expect(s.buffer).toBe(buffer.buffer);
    // A longer history gets a new buffer; a buffer too small is never written past its end.
    const longer = Array.from({ length: 3 * history.length }, (_, i) => at(60 - i, 70));
    expect(coordinateBuffer(buffer, longer.length)).not.toBe(buffer);
    expect(trace(traceGeometry(longer, NOW, W, H, buffer)).segments[0].buffer).not.toBe(buffer.buffer);
  });

  test('rates under the floor lie below the plot, old points left of it', () => {
    const d = trace(traceGeometry([at(400, 35), at(399, 60)], NOW, W, H));
    const [old, next] = pointsOf(d.segments[0]);
    expect(old.x).toBeLessThan(30);
    expect(old.y).toBeGreaterThan(108);
    expect(next.y).toBeCloseTo(108 - (20 / 30) * 100);
  });
});

/** Records what the drawing step does, in order. */
function recorder() {
  const ops: string[] = [];
  const ctx: Record<string, unknown> = {};
  for (const m of ['clearRect', 'save', 'restore', 'beginPath', 'moveTo', 'lineTo', 'closePath', 'rect', 'clip', 'fill'])
    ctx[m] = (...a: unknown[]) => ops.push(`${m}(${a.join(',')})`);
  ctx.stroke = () => ops.push(`stroke(${ctx.strokeStyle},${ctx.lineWidth},blur ${ctx.shadowBlur ?? 0})`);
  ctx.fillText = (t: string, x: number, y: number) => ops.push(`text(${t},${x},${y},${ctx.font},${ctx.fillStyle},${ctx.textAlign})`);
  ctx.createLinearGradient = (...a: number[]) => {
    const stops: string[] = [];
    ops.push(`gradient(${a.join(',')})`);
    return { addColorStop: (o: number, c: string) => stops.push(`${o} ${c}`), toString: () => stops.join(';') };
  };
  return { ctx: ctx as unknown as TraceContext, ops };
}

describe('the trace drawing', () => {
  test('the empty state is one centred text', () => {
    const { ctx, ops } = recorder();
    drawTrace(ctx, traceGeometry([], NOW, 200, 100), 200, 100, 'Waiting for data...');
    expect(ops).toEqual(['clearRect(0,0,200,100)', 'text(Waiting for data...,100,50,10px Inter, sans-serif,#6b6b6b,center)']);
  });

  test('a segment is stroked, stroked again with the glow, then closed along the bottom and filled', () => {
    const { ctx, ops } = recorder();
    drawTrace(ctx, traceGeometry([at(4, 60), at(0, 80)], NOW, W, H), W, H, '');
    const line = ops.slice(ops.indexOf('clip()') + 1);
    expect(line).toEqual([
      'beginPath()',
      expect.stringMatching(/^moveTo\(326,/),
      expect.stringMatching(/^lineTo\(330,/),
      'stroke(#FF1744,2,blur 0)',
      'stroke(#FF1744,2,blur 6)',
      'lineTo(330,108)',
      'lineTo(326,108)',
      'closePath()',
      'gradient(0,8,0,108)',
      'fill()',
      'restore()',
    ]);
    expect(ops).toContain('text(60,25,' + (108 - (10 / 40) * 100 + 3) + ',9px Inter, sans-serif,#6b6b6b,right)');
    expect((ctx as unknown as { fillStyle: object }).fillStyle.toString()).toBe('0 rgba(255, 23, 68, 0.12);1 rgba(255, 23, 68, 0)');
    expect(ctx.shadowBlur).toBe(0);
  });
});

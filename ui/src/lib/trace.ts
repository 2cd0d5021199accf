// The live trace's geometry: from the heart-rate history, the clock and the canvas size to plain
// drawing data, so the drawing step only strokes what it is given.
import { DARK, withAlpha } from './palette';
import type { HeartRatePoint } from './types';

export const TRACE_WINDOW_MS = 300_000;
/** A longer step between two points breaks the line. */
export const SEGMENT_GAP_MS = 5_000;
export const INSET = { top: 8, right: 8, bottom: 8, left: 30 };
const GRID_STEP = 20;
const RANGE_FLOOR = 40;
const RANGE_MARGIN = 10;

// The trace keeps the dark theme's colours in both themes; a canvas takes concrete values.
const LINE = DARK['--secondary'];
export const TRACE_STYLE = {
  grid: DARK['--surface-mid'],
  gridWidth: 1,
  labelFont: '9px Inter, sans-serif',
  labelColour: DARK['--text-dim'],
  emptyFont: '10px Inter, sans-serif',
  emptyColour: DARK['--text-dim'],
  line: LINE,
  lineWidth: 2,
  glow: withAlpha(LINE, 0.3),
  glowBlur: 6,
  fillTop: withAlpha(LINE, 0.12),
  fillBottom: withAlpha(LINE, 0),
};

export interface GridLine {
  value: number;
  y: number;
  x1: number;
  x2: number;
  labelX: number;
  labelY: number;
}

export type TraceDrawing =
  | { kind: 'empty'; x: number; y: number }
  | {
      kind: 'trace';
      lo: number;
      hi: number;
      /** The plot area; the line is clipped to it across, so old points slide out under the labels' column. */
      plot: { x: number; y: number; width: number; height: number };
      grid: GridLine[];
      /**
       * Only segments of two points or more (a lone point is not drawn), each as x, y pairs one
       * after the other.
       */
      segments: Float64Array[];
    };

/**
 * A buffer for the coordinates of `points` points: `buffer` itself when it is large enough. The
 * trace keeps one across frames, so a frame allocates next to nothing: the engine's collector
 * otherwise promotes the half-built frame it finds and keeps that garbage until a full collection.
 */
export function coordinateBuffer(buffer: Float64Array | null, points: number): Float64Array {
  return buffer !== null && buffer.length >= points * 2 ? buffer : new Float64Array(points * 4);
}

/**
 * The picture of the history at `now` on a box of `width` × `height`. The segments are views of
 * `buffer` when it is given and large enough (see `coordinateBuffer`), so they hold only until
 * the next call with the same buffer.
 */
export function traceGeometry(
  history: readonly HeartRatePoint[],
  now: number,
  width: number,
  height: number,
  buffer: Float64Array | null = null,
): TraceDrawing {
  if (history.length < 2) return { kind: 'empty', x: width / 2, y: height / 2 };

  let lowest = Infinity;
  let highest = -Infinity;
  for (const p of history) {
    lowest = Math.min(lowest, p.bpm);
    highest = Math.max(highest, p.bpm);
  }
  const lo = Math.max(RANGE_FLOOR, lowest - RANGE_MARGIN);
  const hi = highest + RANGE_MARGIN;
  const start = now - TRACE_WINDOW_MS;
  const pw = width - INSET.left - INSET.right;
  const ph = height - INSET.top - INSET.bottom;
  const bottom = INSET.top + ph;

  // With every rate at 30 or below the range is empty or inverted: no scale can be drawn, so the
  // grid is left out and the line lies flat in the middle.
  const span = hi - lo;
  const flat = !(span > 0);
  const yOf = (bpm: number) => (flat ? INSET.top + ph / 2 : bottom - ((bpm - lo) / span) * ph);

  const grid: GridLine[] = [];
  if (!flat) {
    for (let v = Math.ceil(lo / GRID_STEP) * GRID_STEP; v <= hi; v += GRID_STEP) {
      const y = yOf(v);
      grid.push({ value: v, y, x1: INSET.left, x2: width - INSET.right, labelX: INSET.left - 5, labelY: y + 3 });
    }
  }

  // Consecutive points more than the gap apart break the line.
  const coords = coordinateBuffer(buffer, history.length);
  const segments: Float64Array[] = [];
  let first = 0;
  for (let i = 0; i < history.length; i++) {
    const p = history[i];
    if (i > first && p.time - history[i - 1].time > SEGMENT_GAP_MS) {
      if (i - first >= 2) segments.push(coords.subarray(first * 2, i * 2));
      first = i;
    }
    coords[i * 2] = INSET.left + ((p.time - start) / TRACE_WINDOW_MS) * pw;
    coords[i * 2 + 1] = yOf(p.bpm);
  }
  if (history.length - first >= 2) segments.push(coords.subarray(first * 2, history.length * 2));

  return { kind: 'trace', lo, hi, plot: { x: INSET.left, y: INSET.top, width: pw, height: ph }, grid, segments };
}

/** The narrow part of a 2D context the drawing step uses. */
export type TraceContext = Pick<
  CanvasRenderingContext2D,
  | 'clearRect'
  | 'save'
  | 'restore'
  | 'beginPath'
  | 'moveTo'
  | 'lineTo'
  | 'closePath'
  | 'stroke'
  | 'fill'
  | 'rect'
  | 'clip'
  | 'fillText'
  | 'createLinearGradient'
  | 'strokeStyle'
  | 'fillStyle'
  | 'lineWidth'
  | 'lineJoin'
  | 'shadowColor'
  | 'shadowBlur'
  | 'font'
  | 'textAlign'
>;

/** Draws the geometry in CSS pixels on a context already scaled to the device pixels. */
export function drawTrace(ctx: TraceContext, d: TraceDrawing, width: number, height: number, emptyText: string): void {
  ctx.clearRect(0, 0, width, height);
  if (d.kind === 'empty') {
    ctx.font = TRACE_STYLE.emptyFont;
    ctx.fillStyle = TRACE_STYLE.emptyColour;
    ctx.textAlign = 'center';
    ctx.fillText(emptyText, d.x, d.y);
    return;
  }

  ctx.strokeStyle = TRACE_STYLE.grid;
  ctx.lineWidth = TRACE_STYLE.gridWidth;
  ctx.font = TRACE_STYLE.labelFont;
  ctx.fillStyle = TRACE_STYLE.labelColour;
  ctx.textAlign = 'right';
  for (const g of d.grid) {
    ctx.beginPath();
    ctx.moveTo(g.x1, g.y);
    ctx.lineTo(g.x2, g.y);
    ctx.stroke();
    ctx.fillText(String(g.value), g.labelX, g.labelY);
  }

  ctx.save();
  ctx.beginPath();
  ctx.rect(d.plot.x, 0, d.plot.width, height);
  ctx.clip();
  const bottom = d.plot.y + d.plot.height;
  for (const xy of d.segments) {
    ctx.beginPath();
    ctx.moveTo(xy[0], xy[1]);
    for (let i = 2; i < xy.length; i += 2) ctx.lineTo(xy[i], xy[i + 1]);
    ctx.strokeStyle = TRACE_STYLE.line;
    ctx.lineWidth = TRACE_STYLE.lineWidth;
    ctx.lineJoin = 'round';
    ctx.stroke();
    ctx.shadowColor = TRACE_STYLE.glow;
    ctx.shadowBlur = TRACE_STYLE.glowBlur;
    ctx.stroke();
    ctx.shadowBlur = 0;
    ctx.lineTo(xy[xy.length - 2], bottom);
    ctx.lineTo(xy[0], bottom);
    ctx.closePath();
    const fill = ctx.createLinearGradient(0, d.plot.y, 0, bottom);
    fill.addColorStop(0, TRACE_STYLE.fillTop);
    fill.addColorStop(1, TRACE_STYLE.fillBottom);
    ctx.fillStyle = fill;
    ctx.fill();
  }
  ctx.restore();
}

/** The canvas's backing store for a layout box at a pixel ratio, in device pixels. */
export function backingSize(width: number, height: number, ratio: number): { width: number; height: number } {
  return { width: Math.max(1, Math.round(width * ratio)), height: Math.max(1, Math.round(height * ratio)) };
}

/** Everything a frame's picture depends on. */
export interface FrameInputs {
  history: readonly HeartRatePoint[];
  width: number;
  height: number;
  ratio: number;
  /** Bumped when a web font finishes loading: the labels' glyphs change then. */
  fonts: number;
  /** The time axis's position in whole device pixels; constant while the picture does not depend on the clock. */
  step: number;
}

/**
 * The inputs of a frame drawn at `now`. The history store hands out a new list for every change,
 * so the list itself stands for its content.
 */
export function frameInputs(
  history: readonly HeartRatePoint[],
  now: number,
  width: number,
  height: number,
  ratio: number,
  fonts: number,
): FrameInputs {
  const pw = width - INSET.left - INSET.right;
  // The empty state does not move with the clock.
  const step = history.length < 2 ? 0 : Math.floor((now / TRACE_WINDOW_MS) * pw * ratio);
  return { history, width, height, ratio, fonts, step };
}

/** Whether a frame would draw the same picture as the last one drawn. */
export function samePicture(last: FrameInputs | null, next: FrameInputs): boolean {
  return (
    last !== null &&
    last.history === next.history &&
    last.width === next.width &&
    last.height === next.height &&
    last.ratio === next.ratio &&
    last.fonts === next.fonts &&
    last.step === next.step
  );
}

/** Milliseconds until the time axis of a frame with these inputs moves by one more device pixel; null when it does not move. */
export function msToNextStep(inputs: FrameInputs, now: number): number | null {
  if (inputs.history.length < 2) return null;
  const perMs = ((inputs.width - INSET.left - INSET.right) * inputs.ratio) / TRACE_WINDOW_MS;
  if (!(perMs > 0)) return null;
  return Math.max(1, Math.ceil((inputs.step + 1) / perMs - now));
}

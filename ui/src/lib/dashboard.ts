// The dashboard's formatters: what its components print for the values of the stores.
import { HEART_PATH } from '../components/icons/paths';
import { HRV, SIGNAL, STRESS_BANDS } from './dashboard-texts';

/** The heart icon the overlay pages receive too; filled with the element's text colour. */
export const HEART_SVG = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" aria-hidden="true"><path d="${HEART_PATH}" fill="currentColor"/></svg>`;

/** A scan result's signal strength from its rssi in dBm. */
export function signalLabel(rssi: number | null | undefined): string {
  if (rssi === null || rssi === undefined) return SIGNAL.unknown;
  if (rssi > -60) return SIGNAL.strong;
  if (rssi > -80) return SIGNAL.medium;
  return SIGNAL.weak;
}

const two = (n: number) => String(n).padStart(2, '0');

/** The session clock: minutes and seconds, minutes never carried into hours ("100:00"). */
export function formatClock(elapsedSecs: number | null | undefined): string {
  const s = Math.floor(elapsedSecs ?? 0);
  return `${two(Math.floor(s / 60))}:${two(s % 60)}`;
}

/** An HRV value with exactly one decimal, or "--". */
export function formatHrv(value: number | null | undefined): string {
  return value === null || value === undefined ? HRV.none : value.toFixed(1);
}

export interface StressBandLook {
  label: string;
  colour: string;
}

const BANDS: Record<string, StressBandLook> = {
  low: { label: STRESS_BANDS.low, colour: 'var(--primary)' },
  moderate: { label: STRESS_BANDS.moderate, colour: 'var(--yellow)' },
  // Fixed: this one colour does not follow the theme.
  highFocus: { label: STRESS_BANDS.highFocus, colour: 'var(--orange)' },
  peak: { label: STRESS_BANDS.peak, colour: 'var(--secondary)' },
};

/** The label and colour of a stress band; no band (or an unknown one) is unlabelled and dim. */
export function stressBand(band: string | null | undefined): StressBandLook {
  return (band && Object.hasOwn(BANDS, band) ? BANDS[band] : null) ?? { label: '', colour: 'var(--text-dim)' };
}

/** 2π × 45 taken upward to a whole number: the stress ring's full dash. */
export const RING_LENGTH = 283;

/** The stress ring's dash pattern for a dash length in drawing units. */
export const dashPattern = (length: number) => `${length} ${RING_LENGTH}`;

/** The ring's drawing is 100 units across, shown 140 px wide. */
const RING_UNITS_PER_PX = 100 / 140;

/**
 * The dash length to show for a score, given the one shown: a move of less than one device pixel
 * along the ring keeps the shown one. Every change starts the half-second transition, which
 * repaints the ring (and, beside the beating heart, most of the page) at each frame, while the
 * score moves by a few hundredths with each beat. No ring and a full ring are always exact.
 */
export function shownDashLength(score: number, shown: number | null, ratio: number): number {
  const length = (score / 100) * RING_LENGTH;
  if (shown === null || length <= 0 || length >= RING_LENGTH) return length;
  return Math.abs(length - shown) >= RING_UNITS_PER_PX / ratio ? length : shown;
}

// The style page's pure rules: size fields, shortcut texts and preview addresses.
import { OVERLAY_SIZE_LIMITS } from './constants';
import type { OverlaySize } from './types';

/** Skins that offer no delete control. */
export const PROTECTED_SKINS: ReadonlySet<string> = new Set(['default']);

/** The previews are laid out at this size and scaled to the card. */
export const PREVIEW_LAYOUT_PX = 150;
export const CARD_WIDTH_PX = 160;

export function previewUrl(name: string): string {
  return 'http://127.0.0.1:9876/widget?overlay=' + encodeURIComponent(name);
}

/** A size field's value, or null when the text is not a whole number from 0 to the limit. */
export function readSizeField(text: string): number | null {
  const t = text.trim();
  if (!/^[0-9]+$/.test(t)) return null;
  const value = Number(t);
  return value > OVERLAY_SIZE_LIMITS.maxWidth ? null : value;
}

export type SizeCommit = { kind: 'invalid' } | { kind: 'unchanged' } | { kind: 'send'; width: number; height: number };

/** What committing the two size fields does against the current size. */
export function planSizeCommit(widthText: string, heightText: string, current: OverlaySize): SizeCommit {
  const width = readSizeField(widthText);
  const height = readSizeField(heightText);
  if (width === null || height === null) return { kind: 'invalid' };
  if (width === current.width && height === current.height) return { kind: 'unchanged' };
  return { kind: 'send', width, height };
}

/** The accelerator a key-down makes, or null for no modifier or a modifier alone. */
export function shortcutFromKeyEvent(e: Pick<KeyboardEvent, 'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey' | 'code'>): string | null {
  const parts: string[] = [];
  if (e.ctrlKey) parts.push('CommandOrControl');
  if (e.altKey) parts.push('Alt');
  if (e.shiftKey) parts.push('Shift');
  if (e.metaKey && !e.ctrlKey) parts.push('Super');
  if (parts.length === 0) return null;
  const code = e.code ?? '';
  if (code === '' || /^(Control|Shift|Alt|Meta)/.test(code) || code === 'OSLeft' || code === 'OSRight') return null;
  return [...parts, code].join('+');
}

export function formatShortcut(accelerator: string): string {
  return accelerator
    .replace(/CommandOrControl/g, 'Ctrl')
    .replace(/Command/g, 'Cmd')
    .replace(/\bKey([A-Z])/g, '$1')
    .replace(/\bDigit([0-9])/g, '$1')
    .replace(/\bArrow/g, '')
    .replace(/\+/g, ' + ');
}

/** Locale-independent capitals for card labels. */
export const capitals = (text: string) => text.toUpperCase();

import { derived, writable } from 'svelte/store';
import type { SessionState, SessionSummary } from '../types';

export const defaultSessionState = (): SessionState => ({
  active: false,
  sessionId: null,
  recordCount: 0,
  exportFormat: 'csv',
});

export const sessionState = writable<SessionState>(defaultSessionState());
export const lastSummary = writable<SessionSummary | null>(null);
export const lastSavedPath = writable<string | null>(null);
export const exportFormat = derived(sessionState, ($s) => $s.exportFormat);

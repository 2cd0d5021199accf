import { derived, writable } from 'svelte/store';
import type { TimerState } from '../types';

export const defaultTimerState = (): TimerState => ({ running: false, elapsedSecs: 0 });

export const timerState = writable<TimerState>(defaultTimerState());
export const elapsedSecs = derived(timerState, ($t) => $t.elapsedSecs);

import { writable } from 'svelte/store';
import type { HeartRatePoint, MonitorSnapshot } from '../types';
import { defaultBleState } from './ble';

export const defaultMonitorSnapshot = (): MonitorSnapshot => ({
  ble: defaultBleState(),
  vitals: null,
  session: { running: false, elapsedSecs: 0 },
});

export const monitorSnapshot = writable<MonitorSnapshot>(defaultMonitorSnapshot());
/** Heart-rate points of the last 300 seconds, oldest first. */
export const bpmHistory = writable<HeartRatePoint[]>([]);

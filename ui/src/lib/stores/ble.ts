import { derived, writable } from 'svelte/store';
import type { BleStatePayload, ConnectedDevice, DiscoveredDevice } from '../types';

export const defaultBleState = (): BleStatePayload => ({
  status: 'idle',
  deviceName: null,
  address: null,
  reconnectingSecs: null,
});

export const bleState = writable<BleStatePayload>(defaultBleState());
export const discoveredDevices = writable<DiscoveredDevice[]>([]);

/** The link status, with a lost link shown as "disconnected". */
export const connectionState = derived(bleState, ($b) => ($b.status === 'connectionLost' ? 'disconnected' : $b.status));

export const connectedDevice = derived(bleState, ($b): ConnectedDevice | null =>
  ($b.status === 'connected' || $b.status === 'reconnecting') && $b.deviceName && $b.address
    ? { name: $b.deviceName, address: $b.address, rssi: null }
    : null,
);

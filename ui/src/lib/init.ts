// Init functions: each fills its stores from the back end once per page life and keeps them
// current from its "-state-changed" event. The listener is registered before the snapshot is
// asked for, and the snapshot is applied only when no event came in meanwhile: a change
// published between the two is then never lost, and an older snapshot never overwrites it.
import { get } from 'svelte/store';
import { recordHeartRate } from './automation';
import { invoke, listen } from './host';
import { logError, logInfo } from './log';
import {
  appSettings,
  bleState,
  lastSummary,
  monitorSnapshot,
  overlayCatalog,
  overlaySize,
  overlayVisible,
  sessionState,
  timerState,
} from './stores';
import { LOG } from './texts';
import type { Writable } from 'svelte/store';
import type {
  AppSettings,
  BleStatePayload,
  MonitorSnapshot,
  OverlayCatalog,
  OverlaySize,
  SessionState,
  SessionSummary,
  TimerState,
} from './types';

/** Runs `body` once; a failed run (its subscription was not made) may be tried again. */
function once(body: () => Promise<void>): () => Promise<void> {
  let run: Promise<void> | null = null;
  return () => {
    if (!run) {
      run = body().catch((e) => {
        run = null;
        throw e;
      });
    }
    return run;
  };
}

/**
 * Subscribes `store` to `event` (each payload replaces it whole, `after` runs on it too), then
 * reads the snapshot with `command`; a failed read is logged with `failure` and keeps the default.
 */
async function follow<T>(store: Writable<T>, event: string, command: string, failure: string, after?: (p: T) => void) {
  let changed = false;
  await listen<T>(event, (payload) => {
    changed = true;
    store.set(payload);
    after?.(payload);
  });
  try {
    const snapshot = await invoke<T>(command);
    if (!changed) store.set(snapshot);
  } catch (e) {
    logError(failure, e);
  }
}

async function read<T>(command: string, failure: string, apply: (v: T) => void) {
  try {
    apply(await invoke<T>(command));
  } catch (e) {
    logError(failure, e);
  }
}

export const initBluetooth = once(() =>
  follow<BleStatePayload>(bleState, 'ble-state-changed', 'get_ble_state', LOG.initBluetooth),
);

export const initMonitor = once(() =>
  follow<MonitorSnapshot>(monitorSnapshot, 'monitor-state-changed', 'get_monitor_state', LOG.initMonitor, (p) =>
    recordHeartRate(p),
  ),
);

export const initSession = once(async () => {
  await follow<SessionState>(sessionState, 'session-state-changed', 'get_session_state', LOG.initSession);
  // The back end refuses to recover over a running recording, so it is not asked then.
  if (get(sessionState).active) return;
  try {
    const summary = await invoke<SessionSummary | null>('recover_session');
    if (summary) {
      lastSummary.set(summary);
      logInfo(LOG.recovered, summary.sessionId);
    }
  } catch (e) {
    logError(LOG.initSessionRecovery, e);
  }
});

export const initTimer = once(() =>
  follow<TimerState>(timerState, 'timer-state-changed', 'get_timer', LOG.initTimer),
);

export const initOverlay = once(async () => {
  await follow<OverlayCatalog>(overlayCatalog, 'overlay-state-changed', 'get_overlay_state', LOG.initOverlayCatalog);
  await read<OverlaySize>('get_overlay_size', LOG.initOverlaySize, (s) => overlaySize.set(s));
  await read<boolean>('is_overlay_visible', LOG.initOverlayVisibility, (v) => overlayVisible.set(v));
});

export const initSettings = once(() =>
  follow<AppSettings>(appSettings, 'settings-state-changed', 'get_app_settings', LOG.initSettings),
);

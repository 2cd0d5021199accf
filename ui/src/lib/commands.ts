// The command wrappers the pages call, and the components' only road to the host. A wrapper
// that rejects passes the command's error text on unchanged and leaves its stores as they were;
// the page decides what the user sees.
import { get } from 'svelte/store';
import { FORBIDDEN_PROPERTY_KEYS } from './constants';
import { appWindow, clipboard, dialog, invoke, processControl, systemShell, updater, type Unlisten } from './host';
import { logError, logWarn } from './log';
import { appSettings, discoveredDevices, lastSavedPath, lastSummary, overlaySize, overlayVisible, sessionState, timerState } from './stores';
import { IMPORT_FILTER_NAME, LOG } from './texts';
import type {
  AppSettings,
  DiscoveredDevice,
  ExportFormat,
  OverlaySize,
  PendingUpdate,
  StopSessionResult,
  TimerState,
} from './types';

export { framesApart, type Unlisten } from './host';

// The host's own operations, passed on as they are: the window, the question dialog, the
// clipboard and the system's handler of addresses.
export const minimizeWindow = (): Promise<null> => appWindow.minimize();
export const toggleMaximizeWindow = (): Promise<null> => appWindow.toggleMaximize();
export const closeWindow = (): Promise<null> => appWindow.close();
export const isWindowMaximized = (): Promise<boolean> => appWindow.isMaximized();
export const onWindowResized = (handler: () => void): Promise<Unlisten> => appWindow.onResized(handler);

/** A yes-or-no question; true for yes. */
export const askYesNo = (message: string, options: { title?: string; kind?: 'info' | 'warning' | 'error' } = {}): Promise<boolean> =>
  dialog.ask(message, options);

export const copyText = (text: string): Promise<void> => clipboard.writeText(text);

/** Opens an http(s) or mailto address with the system's handler. */
export const openExternal = (url: string): Promise<null> => systemShell.open(url);

export async function scanDevices(): Promise<DiscoveredDevice[]> {
  const list = await invoke<DiscoveredDevice[]>('scan_devices');
  discoveredDevices.set(list);
  return list;
}

export async function connectDevice(device: DiscoveredDevice): Promise<void> {
  await invoke('connect_device', { address: device.address, name: device.name });
}

export async function disconnectDevice(): Promise<void> {
  await invoke('disconnect_device');
  discoveredDevices.set([]);
}

/** Answers the new session's identifier. */
export function startSession(): Promise<string> {
  return invoke<string>('start_session');
}

export async function stopSession(): Promise<StopSessionResult> {
  const r = await invoke<StopSessionResult>('stop_session');
  lastSummary.set(r.summary);
  lastSavedPath.set(r.savedPath);
  return r;
}

export async function setExportFormat(format: ExportFormat): Promise<void> {
  await invoke('set_export_format', { format });
}

export async function revealSessionFolder(path: string): Promise<void> {
  await invoke('reveal_session_folder', { path });
}

export async function loadTimer(): Promise<TimerState> {
  const t = await invoke<TimerState>('get_timer');
  timerState.set(t);
  return t;
}

export async function setActiveDesktopOverlay(name: string): Promise<void> {
  try {
    await invoke('set_active_overlay_desktop', { name });
    await invoke('reload_desktop_overlay');
  } catch (e) {
    logError(LOG.setDesktopOverlay, e);
  }
}

export async function setActiveObsOverlay(name: string): Promise<void> {
  try {
    await invoke('set_active_overlay_obs', { name });
    await invoke('reload_obs_overlay');
  } catch (e) {
    logError(LOG.setObsOverlay, e);
  }
}

export async function importOverlay(): Promise<void> {
  try {
    const path = await dialog.openFile({ filters: [{ name: IMPORT_FILTER_NAME, extensions: ['halvo-overlay', 'zip'] }] });
    if (!path) return;
    await invoke('import_overlay', { path });
  } catch (e) {
    logError(LOG.importFailed, e);
  }
}

export async function deleteOverlay(name: string): Promise<void> {
  await invoke('delete_overlay', { name });
}

export async function toggleOverlay(): Promise<boolean> {
  const visible = await invoke<boolean>('toggle_overlay');
  overlayVisible.set(visible);
  return visible;
}

export async function setOverlaySize(width: number, height: number): Promise<OverlaySize> {
  const size = await invoke<OverlaySize>('set_overlay_size', { width, height });
  overlaySize.set(size);
  return size;
}

export async function resetOverlaySize(): Promise<OverlaySize> {
  const size = await invoke<OverlaySize>('reset_overlay_size');
  overlaySize.set(size);
  return size;
}

export async function loadSettings(): Promise<AppSettings> {
  const s = await invoke<AppSettings>('get_app_settings');
  appSettings.set(s);
  return s;
}

// Settings changes run one after another, and each merges into the settings the previous one
// was answered with until a newer value arrives in the store: two quick changes would otherwise
// both merge into the same old value, and the second would send the first key back.
let settingsQueue: Promise<unknown> = Promise.resolve();
let answeredSettings: AppSettings | null = null;
let storeSettings: AppSettings | null = null;
appSettings.subscribe((s) => {
  storeSettings = s;
  answeredSettings = null;
});

/** Stores `change` over the current settings; `appSettings` follows the event, not the answer. */
export function updateSettings(change: Partial<AppSettings>): Promise<AppSettings> {
  const run = async () => {
    const next = { ...(answeredSettings ?? storeSettings ?? get(appSettings)), ...change };
    const stored = await invoke<AppSettings>('update_app_settings', { next });
    answeredSettings = stored;
    return stored;
  };
  const result = settingsQueue.then(run, run);
  settingsQueue = result.catch(() => {});
  return result;
}

export async function resetAppData(): Promise<void> {
  await invoke('reset_app_data');
}

/** Sends a usage event unless a top-level property key is a forbidden one; never rejects. */
export async function trackEvent(event: string, props: Record<string, unknown> = {}): Promise<void> {
  for (const key of Object.keys(props)) {
    if (FORBIDDEN_PROPERTY_KEYS.includes(key.toLowerCase())) {
      logError(LOG.telemetryForbidden(event, key));
      return;
    }
  }
  try {
    await invoke('telemetry_track', { event, props });
  } catch (e) {
    logWarn(LOG.telemetryFailed(event), e);
  }
}

export async function setTelemetryConsent(optIn: boolean): Promise<void> {
  await invoke('telemetry_set_consent', { optIn });
}

export function getTelemetryConsent(): Promise<boolean> {
  return invoke<boolean>('telemetry_get_consent');
}

export async function restartApp(): Promise<void> {
  await processControl.restart();
}

/** Asks the updater for a newer version; null when there is none. */
export async function fetchUpdate(): Promise<PendingUpdate | null> {
  const offer = await updater.check();
  if (!offer) return null;
  return {
    version: offer.version,
    notes: offer.notes ?? null,
    pubDate: offer.pubDate ?? null,
    // A running recording is stopped (and so saved) first: the restart would end it unsaved.
    install: async () => {
      if (get(sessionState).active) await stopSession();
      await updater.downloadAndInstall(offer.rid);
      await restartApp();
    },
  };
}

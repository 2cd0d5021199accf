// Every fixed text of the front end's foundation, shared by the components and the tests.
// All are English except the update notice, which is French.
import type { PageId } from './types';

export const PAGE_TITLES: Record<PageId, string> = {
  dashboard: 'Dashboard',
  style: 'Style',
  settings: 'Settings',
  support: 'Support',
};

export const SIDEBAR_LABELS: Record<PageId, string> = {
  dashboard: 'DASH',
  style: 'STYLE',
  settings: 'SETTINGS',
  support: 'SUPPORT',
};

export const DOCUMENT_TITLE = 'Halvo';

export const WINDOW_BUTTONS = {
  minimize: 'Minimize',
  maximize: 'Maximize',
  restore: 'Restore',
  close: 'Close',
};

export const PILL = {
  connected: 'Connected',
  scanning: 'Scanning…',
  connecting: 'Connecting…',
  reconnecting: 'Reconnecting…',
  reconnectingFor: (secs: number) => `Reconnecting · ${secs}s`,
  disconnected: 'Disconnected',
  notConnected: 'Not connected',
};

export const TOAST_DISMISS = 'Dismiss';

export const BRAND = {
  label: 'Halvo Biometric',
  subtitle: 'Biometric',
};

export const UPDATE_NOTICE = {
  title: 'Mise à jour disponible',
  action: 'Mettre à jour',
  bodyWithNotes: (version: string, notes: string) => `Version ${version} — ${notes}`,
  bodyWithoutNotes: (version: string) => `Version ${version} prête à être installée.`,
  failedTitle: 'Échec de la mise à jour',
};

export const IMPORT_FILTER_NAME = 'Halvo Overlay';

/** Console texts; each is followed by the error value. */
export const LOG = {
  initBluetooth: 'initBluetooth: failed to load initial state',
  initMonitor: 'initMonitor: failed to load initial state',
  initSession: 'initSession: failed to load initial state',
  initSessionRecovery: 'initSession: session recovery failed',
  recovered: 'Recovered crashed session:',
  initTimer: 'initTimer: failed to load initial state',
  initOverlayCatalog: 'initOverlay: failed to load initial state',
  initOverlaySize: 'initOverlay: failed to load overlay size',
  initOverlayVisibility: 'initOverlay: failed to load overlay visibility',
  initSettings: 'initSettings: failed to load settings',
  setDesktopOverlay: 'Failed to set desktop overlay:',
  setObsOverlay: 'Failed to set OBS overlay:',
  importFailed: 'Import failed:',
  autoStart: 'orchestration: auto-start session failed',
  autoStop: 'orchestration: auto-stop session failed',
  autoUpdate: 'auto-update check failed',
  startup: 'startup: initialisation failed:',
  themeStore: 'setTheme: failed to store the theme:',
  telemetryForbidden: (event: string, key: string) => `telemetry: dropping '${event}' — forbidden property '${key}'`,
  telemetryFailed: (event: string) => `telemetry: '${event}' failed`,
};

// The JSON shapes the back end answers and publishes, as the front end reads them.

export type BleStatus = 'idle' | 'scanning' | 'connecting' | 'connected' | 'reconnecting' | 'connectionLost';

export interface BleStatePayload {
  status: BleStatus;
  deviceName: string | null;
  address: string | null;
  reconnectingSecs: number | null;
}

export interface DiscoveredDevice {
  name: string;
  address: string;
  rssi: number | null;
}

export interface ConnectedDevice {
  name: string;
  address: string;
  rssi: null;
}

export interface VitalsSnapshot {
  bpm: number;
  stress: number | null;
  stressBand: string | null;
  rmssd: number | null;
  sdnn: number | null;
  pnn50: number | null;
  [key: string]: unknown;
}

export interface TimerState {
  running: boolean;
  elapsedSecs: number | null;
}

export interface MonitorSnapshot {
  ble: BleStatePayload;
  vitals: VitalsSnapshot | null;
  session: TimerState;
}

export type ExportFormat = 'csv' | 'json';

export interface SessionState {
  active: boolean;
  sessionId: string | null;
  recordCount: number;
  exportFormat: ExportFormat;
}

export interface SessionSummary {
  sessionId: string;
  startTime: string;
  endTime: string;
  durationSecs: number;
  avgBpm: number;
  maxBpm: number;
  minBpm: number;
  peakStress: number | null;
  avgStress: number | null;
  recordCount: number;
}

export interface StopSessionResult {
  summary: SessionSummary;
  savedPath: string | null;
}

export interface OverlayManifest {
  name: string;
  author: string;
  version: string;
  description: string;
}

export interface OverlayPrefs {
  activeDesktop: string;
  activeObs: string;
}

export interface OverlayCatalog {
  prefs: OverlayPrefs;
  installed: OverlayManifest[];
}

export interface OverlaySize {
  width: number;
  height: number;
}

export type CloseBehavior = 'minimizeToTray' | 'quit';
export type AutoUpdateMode = 'notify' | 'install';

export interface AppSettings {
  autostartEnabled: boolean;
  closeBehavior: CloseBehavior;
  startMinimizedToTray: boolean;
  autoUpdateEnabled: boolean;
  autoUpdateMode: AutoUpdateMode;
  bleAutoConnect: boolean;
  overlayDragShortcut: string;
  onboardingCompleted: boolean;
  marketingEmailOptIn: boolean;
}

export type HeartRatePoint = { time: number; bpm: number };

export type ThemeChoice = 'dark' | 'light' | 'system';

export type PageId = 'dashboard' | 'style' | 'settings' | 'support';

export type ToastVariant = 'info' | 'success' | 'warning' | 'critical';

export interface ToastAction {
  label: string;
  onClick: () => unknown;
}

export interface Toast {
  id: string;
  variant: ToastVariant;
  title: string;
  body?: string;
  action?: ToastAction;
  dismissible: boolean;
  onDismiss?: (id: string) => void;
}

/** What a caller of pushToast gives: the id and `dismissible` may be left out. */
export type ToastInput = Omit<Toast, 'id' | 'dismissible'> & { id?: string; dismissible?: boolean };

export interface PendingUpdate {
  version: string;
  notes: string | null;
  pubDate: string | null;
  install: () => Promise<void>;
}

export const OVERLAY_SIZE_LIMITS = Object.freeze({ maxWidth: 10000, defaultWidth: 150, defaultHeight: 150 });

/** Property keys a usage event may not carry, compared in lower case. */
export const FORBIDDEN_PROPERTY_KEYS: readonly string[] = Object.freeze([
  'bpm', 'heartrate', 'heart_rate', 'hrv', 'rmssd', 'sdnn', 'pnn50', 'baevsky', 'rrintervals', 'rr_intervals',
  'sessiondata', 'session_data', 'recording', 'email', 'name', 'username', 'user_name', 'ip', 'ipaddress', 'geo',
  'location',
]);

/** How far back the heart-rate history reaches. */
export const HISTORY_WINDOW_MS = 300_000;

/** The overlay's hold-to-drag shortcut until the user records another. */
export const DEFAULT_DRAG_SHORTCUT = 'CommandOrControl+Shift+Space';

/** The local-storage entry holding the theme choice. */
export const THEME_STORAGE_KEY = 'halvolab-theme';

export const NARROW_WINDOW_PX = 720;

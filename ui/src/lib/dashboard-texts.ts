// Every fixed text of the dashboard, shared by its components and the tests.
// Mind the ASCII dots of "SCANNING..." and the others: the connection pill uses an ellipsis.

export const PANEL = {
  heartRate: 'Heart rate',
  liveTrace: 'Live trace',
  stress: 'Stress index',
  device: 'Device',
  session: 'Session',
};

export const OVERLAY_TOGGLE = { show: 'Show overlay', hide: 'Hide overlay' };

export const BPM = {
  none: '--',
  rrLinked: 'RR LINKED',
  bpmOnly: 'BPM ONLY',
  awaiting: 'AWAITING SIGNAL',
};

export const TRACE = { waiting: 'Waiting for data...' };

export const STRESS = {
  none: '--',
  ofHundred: (score: number) => `${score} / 100`,
  calibrating: 'CALIBRATING...',
};

export const STRESS_BANDS = { low: 'LOW', moderate: 'MODERATE', highFocus: 'HIGH FOCUS', peak: 'PEAK' };

export const HRV = {
  rmssd: 'RMSSD',
  sdnn: 'SDNN',
  pnn50: 'pNN50',
  ms: 'ms',
  percent: '%',
  none: '--',
  chestStrap: 'CHEST STRAP RECOMMENDED FOR HRV',
};

export const SCANNER = {
  scan: 'SCAN DEVICES',
  scanning: 'SCANNING...',
  signal: (label: string) => `SIGNAL: ${label}`,
  establishing: 'ESTABLISHING LINK...',
  connect: 'CONNECT',
  connected: 'CONNECTED',
  disconnect: 'DISCONNECT',
  reconnecting: 'RECONNECTING...',
};

export const SIGNAL = { strong: 'STRONG', medium: 'MEDIUM', weak: 'WEAK', unknown: 'UNKNOWN' };

export const SESSION = {
  startIcon: '▶',
  start: 'START SESSION',
  stopIcon: '■',
  stop: 'STOP SESSION',
  ready: 'SESSION READY',
  recording: (count: number) => `RECORDING • ${count}`,
  avg: (avg: number) => `AVG: ${avg} BPM`,
  peak: (max: number) => `PEAK: ${max}`,
  records: (count: number) => `${count} RECORDS`,
  saved: 'SAVED',
  openFolder: 'OPEN FOLDER',
};

/** Console texts of the dashboard's failures; each is followed by the error value. */
export const DASHBOARD_LOG = {
  scan: 'Scan failed:',
  connect: 'Connect failed:',
  startSession: 'Failed to start session:',
  stopSession: 'Failed to stop session:',
  reveal: 'Failed to reveal session folder:',
  toggleOverlay: 'Toggle overlay failed:',
};

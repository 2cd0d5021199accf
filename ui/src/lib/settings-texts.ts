// Every fixed text of the settings page, shared by its components and tests.

export const PRIVACY_PAGE_URL = 'https://halvo.example/privacy';
export const BROWSER_SOURCE_URL = 'http://localhost:9876';
export const COPIED_FOR_MS = 2000;

export const SETTINGS = {
  monitorTitle: 'Heart rate monitor',
  scanning: 'Scanning…',
  autoConnect: 'Reconnect last device on launch',
  autoConnectHint: 'Try to reconnect the last paired monitor when Halvo starts.',
  exportTitle: 'Session export',
  exportHint: 'Format used when a session ends',
  csv: 'CSV',
  csvHint: 'Spreadsheet - opens in Excel, Numbers, Sheets.',
  json: 'JSON',
  jsonHint: 'Structured - keeps full summary metadata.',
  obsTitle: 'OBS browser source',
  obsHint: 'Use this URL to add the overlay to OBS or Streamlabs',
  step1: ['Add a ', 'Browser', ' source in OBS.'],
  step2: 'Paste this URL:',
  step3: ['Set size to ', '150 × 150', '.'],
  step4: ['Enable ', 'Shutdown source when not visible', '.'],
  copy: 'Copy',
  copied: 'Copied',
  startupTitle: 'Startup',
  autostart: 'Launch on sign-in',
  autostartHint: 'Open Halvo automatically when you log into your computer.',
  startMinimized: 'Start minimized',
  startMinimizedHint: 'Skip showing the main window on launch.',
  closeTitle: 'When you close the window',
  closeGroup: 'Close behavior',
  minimizeToTray: 'Minimize to tray',
  minimizeToTrayHint: 'Keep Halvo and your BLE session running in the background.',
  quit: 'Quit',
  quitHint: 'Fully exit and disconnect BLE.',
  updateTitle: 'Auto-update',
  autoUpdate: 'Check for updates automatically',
  autoUpdateHint: 'Runs once per launch against the Halvo release channel.',
  notify: 'Notify me',
  notifyHint: 'Show a banner. You decide when to install.',
  install: 'Download & install',
  installHint: 'Apply silently on the next launch.',
  privacyTitle: 'Privacy',
  privacy: 'Help me make Halvo better (anonymous events, never your BPM)',
  privacyLabel: 'Help improve Halvo',
  privacyHint:
    "A handful of anonymous events (install, sensor connected, skin picked) tell me what's working. No heart-rate data ever leaves your machine.",
  privacyLink: 'See the full list',
  privacyError: "Couldn't save your choice. Try again in a moment.",
  helpTitle: 'Help',
  replay: 'Replay the welcome tour',
  replayHint: 'Walks you through pairing, OBS setup, skin and consent steps again - handy if you skipped any of them.',
  replayButton: 'Replay tour',
  dangerTitle: 'Danger zone',
  reset: 'Reset application data',
  resetHint: 'Erases preferences, overlays, and session history.',
  resetButton: 'Reset',
  resetting: 'Resetting…',
  resetQuestion:
    'Every Halvo preference, overlay, and session will be deleted. Halvo will then relaunch in a fresh state. This cannot be undone.',
  resetQuestionTitle: 'Reset application data?',
  resetFailedTitle: 'Reset failed',
};

/** Console texts of the settings page; each is followed by the error value. */
export const SETTINGS_LOG = {
  loadConsent: 'Failed to load telemetry consent:',
  saveConsent: 'Failed to update telemetry consent:',
  exportFormat: 'Failed to set export format:',
  autostart: 'Failed to toggle autostart:',
  reset: 'Reset failed:',
};

// The onboarding wizard's and the e-mail opt-in's fixed texts, shared by the steps and the tests.

/** A line with words in bold: its parts alternate plain and bold, plain first. */
export type BoldLine = readonly string[];

export const WIZARD = {
  dialogLabel: 'Halvo onboarding',
  dotsLabel: (n: number, count: number) => `Step ${n} of ${count}`,
  chronoLabel: 'Elapsed onboarding time',
  skip: 'Skip',
  skipLabel: 'Skip onboarding',
  back: 'Back',
  continue: 'Continue',
  getStarted: 'Get started',
  subscribing: 'Subscribing…',
  subscribe: 'Subscribe & continue',
};

export const WELCOME = {
  heading: 'Welcome to Halvo',
  lead: 'Your HR and stress levels in real time!',
  tagline: ['On your stream or your desktop.', 'Style it how you want.', 'No cloud, no latency, no account needed to start.'],
  ram: 'All of it under 10\u00a0MB of RAM.',
  question: 'Want to get your bio data on screen in under 3 minutes?',
  list: ['Prepare your sensor to broadcast your data through Bluetooth.', 'Open OBS if you want to use Halvo on your stream.'],
};

export const SENSOR = {
  heading: 'Pair your heart rate sensor',
  subtitle: ['Any Bluetooth strap or watch works (Polar H10, Garmin, Wahoo, …).', 'Pair it once.', 'Halvo reconnects on its own next launch.'],
  live: 'Live reading',
  help: "Nothing showing up? Check that it's in pairing mode, that no other app is holding the connection, and that Bluetooth is on.",
  helpLink: 'Compatible sensors',
  skipForNow: "Skip for now - I'll pair later",
};

export const USAGE = {
  heading: 'Where do you want your biometric data to show?',
  subtitle: [
    "I'll skip the parts you don't need.",
    "(And if you're not sure yet, just pick one. It won't affect anything besides this onboarding tour.)",
  ],
  groupLabel: 'Usage intent',
  choices: [
    { id: 'stream', label: 'On my stream', description: 'BPM overlay embedded in OBS or Streamlabs.' },
    { id: 'desktop', label: 'On my desktop', description: 'Floating overlay that stays on top of any window.' },
    { id: 'both', label: 'Both', description: 'Stream and desktop overlays together.' },
  ] as const,
};

export const OBS = {
  heading: 'Wire it into OBS',
  subtitle: [['Add a ', 'Browser', ' source in OBS and paste this URL.'], 'Set the Browser source to at least 150\u00d7150\u00a0px.'] as const,
  url: 'http://localhost:9876',
  copy: 'Copy URL',
  copied: 'Copied',
  copyFailed: 'Copy failed - select and copy manually.',
  fullscreenLabel: 'View fullscreen',
  fullscreenTitle: 'View fullscreen (or double-click)',
  closeLabel: 'Close fullscreen',
  closeTitle: 'Close (Esc)',
};

export const DESKTOP = {
  heading: 'Drop the overlay on your desktop',
  subtitle: [
    'It floats above any window, always on top.',
    'The same toggle lives on the Dashboard, so you can hide and bring it back whenever.',
  ],
  opening: 'Opening…',
  hide: 'Hide overlay',
  show: 'Show overlay',
  failed: "Couldn't open the overlay. Give it a second and try again.",
  visible: ['There it is!', 'Drag it around where you want with:', 'CTRL+SHIFT+SPACE and a click.', "I'll remember the spot."],
  hidden: 'Overlay hidden.',
  hint: [['Window size and the drag shortcut live in the ', 'Style', " page once you're done here."]] as const,
};

export const THEME = {
  heading: 'Pick your look',
  subtitle: ['Start with one of these.', 'Swap anytime, and drop in your own skin from the Style page later.'],
  emptyTitle: 'Nothing here yet',
  emptyHint: [["Once you're done with the tour, import a skin from the ", 'Style', ' page.']] as const,
  active: 'ACTIVE',
  widgetBase: 'http://127.0.0.1:9876/widget?overlay=',
};

export const EMAIL = {
  heading: 'Want updates? (optional)',
  subtitle: ["Now and then, a short note when there's a new feature worth trying.", 'No spam, never shared, one click to leave.'],
  label: 'Email address',
  placeholder: 'you@example.com',
  accepted: 'Got it. Talk soon.',
};

export const TELEMETRY = {
  heading: 'Help me make Halvo better',
  subtitle: [
    "A handful of anonymous events tell me what's actually working.",
    "(And what's not, which is more concerning, so I can fix it quickly.)",
  ],
  bold: "Your biometric data won't ever leave your machine.",
  title: 'Send anonymous events',
  hint: 'Flip it off anytime from Settings.',
  fullList: 'Full list',
  switchLabel: 'Telemetry consent',
};

export const DONE = {
  heading: "You're set",
  hint: [['Everything lives in ', 'Style', ' or ', 'Settings'], 'You can replay this tour anytime.'] as const,
  unpaired: (t: string) => `Done in ${t}. Pair your sensor when you're ready, that's the only step that takes any real time.`,
  onTarget: (t: string) => `Done in ${t}. Right on target, nicely played.`,
  slow: (t: string) => `Done in ${t}. Sensor pairing's the slow part, next launch reconnects on its own, you'll be back on screen in seconds.`,
  slowest: (t: string) => `Done in ${t}. Pairing eats most of it, once your sensor remembers Halvo, every next launch is instant.`,
};

export const OPTIN_MESSAGES = {
  invalid_email: "That doesn't look like a valid email.",
  network: "Couldn't reach the server. Try again, or skip this step.",
  rate_limited: (secs: number) => `Slow down. Try again in ${secs}s, or skip.`,
  server: 'Server hiccup on my end. Try again in a bit, or skip.',
};

export const ONBOARDING_LOG = {
  readConsent: 'onboarding: failed to read telemetry consent',
  persistConsent: 'onboarding: failed to persist telemetry consent',
  persistFlag: 'onboarding: failed to persist onboarding flag',
  copyFailed: 'Copy failed:',
  toggleFailed: 'Toggle overlay failed:',
  optinNetwork: 'marketing optin: network error',
  optinServer: (status: number) => `marketing optin: server returned ${status}`,
};

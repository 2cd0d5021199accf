// Each test gets the front end's modules fresh (their stores and once-flags start anew) with a
// mock host behind the door.
import { vi } from 'vitest';

let dom: typeof import('@testing-library/svelte') | null = null;

/** Unmounts what the last test rendered. */
export function cleanupDom(): void {
  dom?.cleanup();
  dom = null;
}

export async function freshApp(options: { dom?: boolean } = {}) {
  cleanupDom();
  vi.resetModules();
  const { createMockHost, deferred } = await import('../src/lib/mock-host');
  const host = await import('../src/lib/host');
  const mock = createMockHost();
  host.useShell(mock.shell);
  return {
    mock,
    deferred,
    stores: await import('../src/lib/stores'),
    commands: await import('../src/lib/commands'),
    automation: await import('../src/lib/automation'),
    init: await import('../src/lib/init'),
    theme: await import('../src/lib/theme'),
    toasts: await import('../src/lib/toasts'),
    updateToast: await import('../src/lib/update-toast'),
    startup: await import('../src/lib/startup'),
    texts: await import('../src/lib/texts'),
    // Imported after the reset so it drives the same Svelte runtime as the fresh components.
    dom: options.dom ? (dom = await import('@testing-library/svelte')) : (null as never),
  };
}

/** Lets every pending promise chain run to its end. */
export async function settle(turns = 30): Promise<void> {
  for (let i = 0; i < turns; ++i) await Promise.resolve();
}

export const summary = (sessionId = 'session_1') => ({
  sessionId,
  startTime: '2026-12-16T10:00:00Z',
  endTime: '2026-12-16T10:05:00Z',
  durationSecs: 300,
  avgBpm: 70,
  maxBpm: 90,
  minBpm: 60,
  peakStress: null,
  avgStress: null,
  recordCount: 300,
});

export const ble = (status: string, extra: Record<string, unknown> = {}) => ({
  status,
  deviceName: null,
  address: null,
  reconnectingSecs: null,
  ...extra,
});

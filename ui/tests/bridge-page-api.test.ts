// The page side of the shell's bridge (the script the shell puts into every page): a call whose
// answer never comes is failed after its limit and logged, so no caller waits forever.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { PageShell } from '../src/lib/host';

const header = readFileSync(path.resolve(__dirname, '../../platform/shell/gtk/src/bridge_scripts.hpp'), 'utf8');
const source = header.match(/PAGE_API = R"JS\(([\s\S]*?)\)JS";/)![1];

interface Page {
  shell: PageShell;
  sent: { id: number; cmd: string; args?: unknown }[];
  reply(id: number, ok: boolean, value: unknown): void;
}

/** One page: the script run against a window and document of its own. */
function page(): Page {
  const win: { __HALVO_SHELL__?: PageShell } = {};
  const doc = new EventTarget();
  const sent: Page['sent'] = [];
  doc.addEventListener('__halvo-call', (e) => sent.push(JSON.parse((e as CustomEvent<string>).detail)));
  new Function('window', 'document', source)(win, doc);
  return {
    shell: win.__HALVO_SHELL__!,
    sent,
    reply: (id, ok, value) =>
      doc.dispatchEvent(new CustomEvent('__halvo-reply', { detail: JSON.stringify({ id, reply: { ok, value } }) })),
  };
}

/** How a promise has settled so far. */
function watch<T>(p: Promise<T>) {
  const state: { value?: T; error?: unknown; settled: boolean } = { settled: false };
  p.then(
    (v) => Object.assign(state, { value: v, settled: true }),
    (e) => Object.assign(state, { error: e, settled: true }),
  );
  return state;
}

describe('pending calls of the page bridge', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  test('a call without an answer fails after 60 s, is logged once, and a late answer changes nothing', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const p = page();
    const call = watch(p.shell.invoke('get_timer'));
    expect(p.sent).toEqual([{ id: 1, cmd: 'get_timer', args: {} }]);
    await vi.advanceTimersByTimeAsync(59_999);
    expect(call.settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(call).toEqual({ settled: true, error: 'no answer to get_timer within 60 s' });
    expect(errors).toHaveBeenCalledTimes(1);
    expect(errors.mock.calls[0].join(' ')).toContain('no answer to get_timer within 60 s');
    p.reply(1, true, { running: false });
    await vi.advanceTimersByTimeAsync(0);
    expect(call.error).toBe('no answer to get_timer within 60 s');
  });

  test('an answer in time settles the call and leaves no timer behind', async () => {
    const p = page();
    const ok = watch(p.shell.invoke('get_timer'));
    const failed = watch(p.shell.invoke('stop_session'));
    expect(vi.getTimerCount()).toBe(2);
    p.reply(2, false, 'No active session');
    p.reply(1, true, { running: true, elapsedSecs: 1.5 });
    await vi.advanceTimersByTimeAsync(0);
    expect(ok).toEqual({ settled: true, value: { running: true, elapsedSecs: 1.5 } });
    expect(failed).toEqual({ settled: true, error: 'No active session' });
    expect(vi.getTimerCount()).toBe(0);
  });

  test('dialogs and update downloads wait for a person or the network: an hour', async () => {
    const p = page();
    const dialog = watch(p.shell.dialog.open({}));
    const download = watch(p.shell.updater.downloadAndInstall({ rid: 1 }));
    const check = watch(p.shell.updater.check({}));
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await vi.advanceTimersByTimeAsync(60_000);
    expect(check.error).toBe('no answer to plugin:updater.check within 60 s');
    expect(dialog.settled || download.settled).toBe(false);
    await vi.advanceTimersByTimeAsync(3_540_000);
    expect(dialog.error).toBe('no answer to plugin:dialog.open within 3600 s');
    expect(download.error).toBe('no answer to plugin:updater.download_and_install within 3600 s');
  });

  test('arguments that cannot be written as JSON fail at once, with nothing left pending', async () => {
    const p = page();
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    const call = watch(p.shell.invoke('telemetry_track', { event: 'x', props: cyclic }));
    await vi.advanceTimersByTimeAsync(0);
    expect(call.settled).toBe(true);
    expect(String(call.error)).toMatch(/cyclic|circular/i);
    expect(p.sent).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);
  });
});

import { expect, test, vi } from 'vitest';
import { freshApp } from './harness';

test.each([
  ['no props', undefined, { event: 'wizard_opened', props: {} }],
  ['plain props', { theme_id: 'dark' }, { event: 'wizard_opened', props: { theme_id: 'dark' } }],
  ['a forbidden key nested in an object', { step: { bpm: 72, email: 'x' } }, { event: 'wizard_opened', props: { step: { bpm: 72, email: 'x' } } }],
  ['a key that only contains a forbidden one', { bpm_band: 'high' }, { event: 'wizard_opened', props: { bpm_band: 'high' } }],
  ['upper-case BPM', { BPM: 72 }, null, 'BPM'],
  ['mixed-case Email', { Email: 'a@b.c' }, null, 'Email'],
  ['a forbidden key after an allowed one', { step: 2, heart_rate: 80 }, null, 'heart_rate'],
  ['rrIntervals', { rrIntervals: [800] }, null, 'rrIntervals'],
  ['IpAddress', { IpAddress: '1.2.3.4' }, null, 'IpAddress'],
])('trackEvent with %s', async (_what, props, sent, droppedKey?: string) => {
  const app = await freshApp();
  app.mock.answer('telemetry_track', null);
  const error = vi.spyOn(console, 'error').mockImplementation(() => {});
  await app.commands.trackEvent('wizard_opened', props as Record<string, unknown> | undefined);
  if (sent) {
    expect(app.mock.calls).toEqual([{ cmd: 'telemetry_track', args: sent }]);
    expect(error).not.toHaveBeenCalled();
  } else {
    expect(app.mock.calls).toEqual([]);
    expect(error).toHaveBeenCalledWith(`telemetry: dropping 'wizard_opened' — forbidden property '${droppedKey}'`);
  }
});

test('a failed send is a warning and never reaches the caller', async () => {
  const app = await freshApp();
  app.mock.handle('telemetry_track', () => Promise.reject('queue closed'));
  const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
  await expect(app.commands.trackEvent('theme_changed', { theme_id: 'light' })).resolves.toBeUndefined();
  expect(warn).toHaveBeenCalledWith("telemetry: 'theme_changed' failed", 'queue closed');
});

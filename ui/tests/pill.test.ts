import { describe, expect, test } from 'vitest';
import { pillFor } from '../src/lib/pill';
import { ble, freshApp, settle } from './harness';

describe('the connection pill', () => {
  test.each([
    ['connected', null, 'Connected', 'ok', 'filled'],
    ['scanning', null, 'Scanning…', 'wait', 'outline'],
    ['connecting', null, 'Connecting…', 'wait', 'outline'],
    ['reconnecting', null, 'Reconnecting…', 'wait', 'outline'],
    ['reconnecting', 3.4567, 'Reconnecting · 3.4567s', 'wait', 'outline'],
    ['reconnecting', 0, 'Reconnecting · 0s', 'wait', 'outline'],
    ['connectionLost', null, 'Disconnected', 'error', 'slashed'],
    ['disconnected', null, 'Disconnected', 'error', 'slashed'],
    ['idle', null, 'Not connected', 'muted', 'outline'],
    ['something new', null, 'Not connected', 'muted', 'outline'],
  ])('%s (%s s) shows %j', (status, secs, text, tone, icon) => {
    expect(pillFor(status, secs)).toEqual({ text, tone, icon });
  });

  test('follows the link state, the lost link with the slashed heart', async () => {
    const app = await freshApp({ dom: true });
    const Pill = (await import('../src/components/BleStatusPill.svelte')).default;
    app.dom.render(Pill);
    const { screen } = app.dom;
    expect(screen.getByTestId('ble-pill').textContent).toContain('Not connected');
    app.stores.bleState.set(ble('connectionLost', { deviceName: 'Strap', address: 'AA:BB:CC:DD:EE:FF' }) as never);
    await settle();
    const pill = screen.getByTestId('ble-pill');
    expect(pill.textContent).toContain('Disconnected');
    expect(pill.dataset.tone).toBe('error');
    expect(pill.querySelector('line')).not.toBeNull();
  });
});

import { get } from 'svelte/store';
import { describe, expect, test, vi } from 'vitest';
import { ble, freshApp, settle } from './harness';

type App = Awaited<ReturnType<typeof freshApp>>;

const STRAP = { name: 'Polar Strap', address: 'AA:BB:CC:DD:EE:01', rssi: -55 };
const BAND = { name: 'Wrist Band', address: 'AA:BB:CC:DD:EE:02', rssi: null };

async function scanner() {
  const app = await freshApp({ dom: true });
  const C = (await import('../src/components/dashboard/DeviceScanner.svelte')).default;
  app.dom.render(C);
  await settle();
  return app;
}

const root = () => document.querySelector<HTMLElement>('[data-testid="device-scanner"]')!;
const scanButton = () => document.querySelector<HTMLButtonElement>('[data-testid="scan-button"]');
const rows = () => Array.from(document.querySelectorAll<HTMLElement>('[data-testid="device-row"]'));
const buttons = () => Array.from(root().querySelectorAll('button')).map((b) => b.textContent!.trim());
const rowText = (r: HTMLElement) => r.textContent!.replace(/\s+/g, ' ').trim();

describe('the device scanner', () => {
  test('idle, scanning, found: the button waits for the scan, then the rows follow its answer', async () => {
    const app = await scanner();
    const scan = app.deferred<unknown>();
    app.mock.handle('scan_devices', () => scan.promise);
    expect(buttons()).toEqual(['SCAN DEVICES']);
    expect(rows()).toEqual([]);

    await app.dom.fireEvent.click(scanButton()!);
    await settle();
    expect(scanButton()!.textContent!.trim()).toBe('SCANNING...');
    expect(scanButton()!.disabled).toBe(true);
    expect(scanButton()!.querySelector('.spinner')).not.toBeNull();

    scan.resolve([STRAP, BAND, { ...STRAP, name: 'Far', address: 'AA:BB:CC:DD:EE:03', rssi: -80 }]);
    await settle();
    expect(scanButton()!.textContent!.trim()).toBe('SCAN DEVICES');
    expect(scanButton()!.disabled).toBe(false);
    expect(rows().map(rowText)).toEqual([
      'Polar Strap SIGNAL: STRONG CONNECT',
      'Wrist Band SIGNAL: UNKNOWN CONNECT',
      'Far SIGNAL: WEAK CONNECT',
    ]);
  });

  test('a failed scan is logged, keeps the previous rows and clears the flag', async () => {
    const app = await scanner();
    app.stores.discoveredDevices.set([STRAP]);
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    app.mock.handle('scan_devices', () => Promise.reject('Bluetooth adapter not found'));
    await app.dom.fireEvent.click(scanButton()!);
    await settle();
    expect(error).toHaveBeenCalledWith('Scan failed:', 'Bluetooth adapter not found');
    expect(scanButton()!.disabled).toBe(false);
    expect(rows().map(rowText)).toEqual(['Polar Strap SIGNAL: STRONG CONNECT']);
  });

  test('connecting: only the pending row establishes the link, no row offers CONNECT, scanning is barred', async () => {
    const app = await scanner();
    app.stores.discoveredDevices.set([STRAP, BAND]);
    const link = app.deferred<unknown>();
    app.mock.handle('connect_device', () => link.promise);
    await settle();
    await app.dom.fireEvent.click(rows()[1].querySelector('button')!);
    await settle();
    expect(app.mock.calls.at(-1)).toEqual({ cmd: 'connect_device', args: { address: BAND.address, name: BAND.name } });
    expect(rows().map(rowText)).toEqual(['Polar Strap SIGNAL: STRONG', 'Wrist Band ESTABLISHING LINK...']);
    expect(rows().map((r) => r.classList.contains('pending'))).toEqual([false, true]);
    expect(scanButton()!.disabled).toBe(true);

    // The link comes up before the command answers: the connected row replaces the list.
    app.stores.bleState.set(ble('connected', { deviceName: BAND.name, address: BAND.address }) as never);
    link.resolve(null);
    await settle();
    expect(root().dataset.view).toBe('connected');
    expect(rowText(document.querySelector('[data-testid="link-row"]')!)).toBe('Wrist Band CONNECTED DISCONNECT');
  });

  test('failed: the refused connect is logged and every row offers CONNECT again', async () => {
    const app = await scanner();
    app.stores.discoveredDevices.set([STRAP, BAND]);
    const link = app.deferred<unknown>();
    app.mock.handle('connect_device', () => link.promise);
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await settle();
    await app.dom.fireEvent.click(rows()[0].querySelector('button')!);
    await settle();
    link.reject('Connection failed');
    await settle();
    expect(error).toHaveBeenCalledWith('Connect failed:', 'Connection failed');
    expect(rows().map(rowText)).toEqual(['Polar Strap SIGNAL: STRONG CONNECT', 'Wrist Band SIGNAL: UNKNOWN CONNECT']);
    expect(scanButton()!.disabled).toBe(false);
  });

  test.each([
    ['connected with a name', ble('connected', { deviceName: 'Strap', address: 'AA' }), 'connected', ['DISCONNECT']],
    ['reconnecting: no button at all', ble('reconnecting', { deviceName: 'Strap', address: 'AA', reconnectingSecs: 2 }), 'reconnecting', []],
    ['connected with an empty name', ble('connected', { deviceName: '', address: 'AA' }), 'scan', ['SCAN DEVICES', 'CONNECT']],
    ['reconnecting without an address', ble('reconnecting', { deviceName: 'Strap', address: null }), 'scan', ['SCAN DEVICES', 'CONNECT']],
    ['connecting', ble('connecting', { deviceName: 'Strap', address: 'AA' }), 'scan', ['SCAN DEVICES', 'CONNECT']],
    ['the link lost: the previous rows return', ble('connectionLost', { deviceName: 'Strap', address: 'AA' }), 'scan', ['SCAN DEVICES', 'CONNECT']],
  ])('%s', async (_, state, view, expected) => {
    const app = await scanner();
    app.stores.discoveredDevices.set([STRAP]);
    app.stores.bleState.set(state as never);
    await settle();
    expect(root().dataset.view).toBe(view);
    expect(buttons()).toEqual(expected);
    if (view === 'reconnecting') expect(root().textContent).toContain('RECONNECTING...');
  });

  test('disconnect empties the list only when the command succeeds', async () => {
    const app = await scanner();
    app.stores.discoveredDevices.set([STRAP]);
    app.stores.bleState.set(ble('connected', { deviceName: STRAP.name, address: STRAP.address }) as never);
    app.mock.handle('disconnect_device', () => Promise.reject('refused'));
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await settle();
    await app.dom.fireEvent.click(app.dom.screen.getByText('DISCONNECT'));
    await settle();
    expect(get(app.stores.discoveredDevices)).toEqual([STRAP]);
    expect(error).not.toHaveBeenCalled();

    app.mock.answer('disconnect_device', null);
    await app.dom.fireEvent.click(app.dom.screen.getByText('DISCONNECT'));
    await settle();
    app.stores.bleState.set(ble('idle') as never);
    await settle();
    expect(buttons()).toEqual(['SCAN DEVICES']);
    expect(rows()).toEqual([]);
  });

  test('a device name is shown as text, never as markup', async () => {
    const app = await scanner();
    app.stores.discoveredDevices.set([{ ...STRAP, name: '<img src=x onerror="alert(1)">' }]);
    await settle();
    expect(root().querySelector('img')).toBeNull();
    expect(rows()[0].textContent).toContain('<img src=x onerror="alert(1)">');
  });
});

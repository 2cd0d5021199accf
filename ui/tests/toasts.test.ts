import { get } from 'svelte/store';
import { describe, expect, test, vi } from 'vitest';
import { freshApp, settle } from './harness';

describe('pushToast and dismissToast', () => {
  test('an id already shown adds nothing and is answered', async () => {
    const { toasts, stores } = await freshApp();
    expect(toasts.pushToast({ id: 'update-0.2.0', variant: 'info', title: 'A' })).toBe('update-0.2.0');
    expect(toasts.pushToast({ id: 'update-0.2.0', variant: 'critical', title: 'B' })).toBe('update-0.2.0');
    expect(get(stores.toasts).map((t) => t.title)).toEqual(['A']);
  });

  test('generated ids count from 1, never collide, and skip ids a caller took', async () => {
    const { toasts, stores } = await freshApp();
    expect(toasts.pushToast({ variant: 'info', title: 'one' })).toBe('toast-1');
    toasts.pushToast({ id: 'toast-2', variant: 'info', title: 'given' });
    expect(toasts.pushToast({ variant: 'info', title: 'three' })).toBe('toast-3');
    toasts.dismissToast('toast-1');
    expect(toasts.pushToast({ variant: 'info', title: 'four' })).toBe('toast-4');
    expect(get(stores.toasts).map((t) => t.id)).toEqual(['toast-2', 'toast-3', 'toast-4']);
  });

  test('dismissible unless given as false; dismissing calls onDismiss once with the id', async () => {
    const { toasts, stores } = await freshApp();
    const onDismiss = vi.fn();
    toasts.pushToast({ id: 'a', variant: 'success', title: 'a', onDismiss });
    toasts.pushToast({ id: 'b', variant: 'warning', title: 'b', dismissible: false });
    expect(get(stores.toasts).map((t) => t.dismissible)).toEqual([true, false]);
    toasts.dismissToast('a');
    toasts.dismissToast('a');
    toasts.dismissToast('nope');
    expect(onDismiss).toHaveBeenCalledTimes(1);
    expect(onDismiss).toHaveBeenCalledWith('a');
  });
});

describe('the toast stack on screen', () => {
  async function stack() {
    const app = await freshApp({ dom: true });
    const ToastStack = (await import('../src/components/ToastStack.svelte')).default;
    app.dom.render(ToastStack);
    return app;
  }

  test('a notice without close button leaves only through its action, which runs first', async () => {
    const app = await stack();
    const { screen, fireEvent } = app.dom;
    const order: string[] = [];
    app.toasts.pushToast({
      id: 'n',
      variant: 'info',
      title: 'Mise à jour disponible',
      dismissible: false,
      action: { label: 'Mettre à jour', onClick: () => void order.push(`clicked with ${get(app.stores.toasts).length}`) },
    });
    await settle();
    expect(screen.queryByRole('button', { name: 'Dismiss' })).toBeNull();
    await fireEvent.click(screen.getByRole('button', { name: 'Mettre à jour' }));
    expect(order).toEqual(['clicked with 1']);
    expect(get(app.stores.toasts)).toEqual([]);
  });

  test('the close button dismisses', async () => {
    const app = await stack();
    const { screen, fireEvent } = app.dom;
    app.toasts.pushToast({ variant: 'critical', title: 'Échec de la mise à jour', body: 'boom' });
    await settle();
    expect(screen.getByRole('status').textContent).toContain('boom');
    await fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(get(app.stores.toasts)).toEqual([]);
  });

  test('texts from outside are shown as text, never as markup', async () => {
    const app = await stack();
    const { screen, fireEvent } = app.dom;
    const nasty = '<img src=x onerror="window.__pwned=1">Strap';
    app.toasts.pushToast({ variant: 'info', title: nasty, body: `Version 9 — ${nasty}` });
    await settle();
    const toast = screen.getByRole('status');
    expect(toast.querySelector('img')).toBeNull();
    expect(toast.textContent).toContain(nasty);
  });
});

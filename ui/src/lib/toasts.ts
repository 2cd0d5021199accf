import { get } from 'svelte/store';
import { toasts } from './stores';
import type { ToastInput } from './types';

let counter = 0;

/** Adds a toast and answers its id; a given id already shown adds nothing. */
export function pushToast(input: ToastInput): string {
  const list = get(toasts);
  const taken = (id: string) => list.some((t) => t.id === id);
  let id = input.id;
  if (id !== undefined) {
    if (taken(id)) return id;
  } else {
    // A caller may have given an id of the generated form: skip it rather than collide.
    do id = `toast-${++counter}`;
    while (taken(id));
  }
  toasts.set([...list, { ...input, id, dismissible: input.dismissible !== false }]);
  return id;
}

export function dismissToast(id: string): void {
  const list = get(toasts);
  const removed = list.filter((t) => t.id === id);
  if (removed.length === 0) return;
  toasts.set(list.filter((t) => t.id !== id));
  for (const t of removed) t.onDismiss?.(id);
}

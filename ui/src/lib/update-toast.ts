// The notice that offers a pending update. Its texts are French, unlike the rest.
import { pushToast } from './toasts';
import { pendingUpdate } from './stores';
import { UPDATE_NOTICE } from './texts';

export function updateBody(version: string, notes: string | null): string {
  const trimmed = (notes ?? '').trim();
  return trimmed ? UPDATE_NOTICE.bodyWithNotes(version, trimmed) : UPDATE_NOTICE.bodyWithoutNotes(version);
}

export function failureText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

let subscribed = false;

export function subscribeUpdateToast(): void {
  if (subscribed) return;
  subscribed = true;
  pendingUpdate.subscribe((update) => {
    if (!update) return;
    pushToast({
      id: `update-${update.version}`,
      variant: 'info',
      title: UPDATE_NOTICE.title,
      body: updateBody(update.version, update.notes),
      dismissible: false,
      action: {
        label: UPDATE_NOTICE.action,
        onClick: () =>
          update.install().catch((e) => {
            pendingUpdate.set(null);
            pushToast({ variant: 'critical', title: UPDATE_NOTICE.failedTitle, body: failureText(e) });
          }),
      },
    });
  });
}

import { derived, writable } from 'svelte/store';
import { OVERLAY_SIZE_LIMITS } from '../constants';
import type { OverlayCatalog, OverlaySize } from '../types';

export const defaultOverlayCatalog = (): OverlayCatalog => ({
  prefs: { activeDesktop: 'default', activeObs: 'default' },
  installed: [],
});

export const overlayCatalog = writable<OverlayCatalog>(defaultOverlayCatalog());
export const overlaySize = writable<OverlaySize>({
  width: OVERLAY_SIZE_LIMITS.defaultWidth,
  height: OVERLAY_SIZE_LIMITS.defaultHeight,
});
/** Follows only the visibility read at start and the answers of toggleOverlay. */
export const overlayVisible = writable<boolean>(false);

export const overlays = derived(overlayCatalog, ($c) => $c.installed);
export const activeDesktop = derived(overlayCatalog, ($c) => $c.prefs.activeDesktop);
export const activeObs = derived(overlayCatalog, ($c) => $c.prefs.activeObs);

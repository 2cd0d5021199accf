import { writable } from 'svelte/store';
import { DEFAULT_DRAG_SHORTCUT } from '../constants';
import type { AppSettings } from '../types';

export const defaultAppSettings = (): AppSettings => ({
  autostartEnabled: false,
  closeBehavior: 'minimizeToTray',
  startMinimizedToTray: false,
  autoUpdateEnabled: true,
  autoUpdateMode: 'notify',
  bleAutoConnect: false,
  overlayDragShortcut: DEFAULT_DRAG_SHORTCUT,
  onboardingCompleted: false,
  marketingEmailOptIn: false,
});

export const appSettings = writable<AppSettings>(defaultAppSettings());

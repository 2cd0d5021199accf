import { writable } from 'svelte/store';
import type { AppSettings } from '../types';

export const defaultAppSettings = (): AppSettings => ({
  autostartEnabled: false,
  closeBehavior: 'minimizeToTray',
  startMinimizedToTray: false,
  autoUpdateEnabled: true,
  autoUpdateMode: 'notify',
  bleAutoConnect: false,
  overlayDragShortcut: 'CommandOrControl+Shift+Space',
  onboardingCompleted: false,
  marketingEmailOptIn: false,
});

export const appSettings = writable<AppSettings>(defaultAppSettings());

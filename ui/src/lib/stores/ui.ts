import { derived, writable } from 'svelte/store';
import { PAGE_TITLES } from '../texts';
import type { PageId, PendingUpdate, ThemeChoice, Toast } from '../types';

export const currentTheme = writable<ThemeChoice>('dark');
/** The page shown; any value other than the four ids shows the support page. */
export const currentPage = writable<PageId | string>('dashboard');
export const pageTitle = derived(currentPage, ($p) => PAGE_TITLES[$p as PageId] ?? PAGE_TITLES.support);
/** The toasts shown, oldest first. */
export const toasts = writable<Toast[]>([]);
export const pendingUpdate = writable<PendingUpdate | null>(null);

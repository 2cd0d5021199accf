// Shared state is svelte/store stores, here and in ../onboarding.ts: plain modules that the
// wrappers, the init functions and the tests read and set outside any component, with a set that
// notifies on every object even when equal, as each event payload must. Runes ($state) are for
// a component's own state only.
export * from './ble';
export * from './monitor';
export * from './session';
export * from './timer';
export * from './overlay';
export * from './settings';
export * from './ui';

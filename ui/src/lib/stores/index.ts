export * from './ble';
export * from './monitor';
export * from './session';
export * from './timer';
export * from './overlay';
export * from './settings';
export * from './ui';

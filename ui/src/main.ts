import { mount } from 'svelte';
import App from './App.svelte';
import { applyStoredTheme } from './lib/theme';

// Before anything is drawn, so the first frame is already in the stored theme.
applyStoredTheme();

const app = mount(App, { target: document.getElementById('app')! });

export default app;

// Bench switch: the shell's events stop at the window (capture), so none reaches the page's code.
window.addEventListener('__halvo-event', (e) => e.stopImmediatePropagation(), true);
return 'events stopped before the page';

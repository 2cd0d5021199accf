// Bench switch: the live trace's canvas taken out of the page (its component stops drawing).
const c = document.querySelector('[data-testid="live-trace"]');
if (!c) return 'no trace found';
c.remove();
return 'trace removed';

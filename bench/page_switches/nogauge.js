// Bench switch: the stress gauge taken out of the page.
const g = document.querySelector('[data-testid="stress-gauge"]');
if (!g) return 'no gauge found';
g.remove();
return 'gauge removed';

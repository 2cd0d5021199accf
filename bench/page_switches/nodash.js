// Bench switch: the page area not rendered (display: none); the page's code still follows every event.
const m = document.querySelector('main.page-area');
if (!m) return 'no page area found';
m.style.display = 'none';
return 'page area hidden';

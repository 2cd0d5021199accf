// Bench switch: no CSS animation or transition anywhere on the main page.
const s = document.createElement('style');
s.textContent = '*, *::before, *::after { animation: none !important; transition: none !important; }';
document.head.append(s);
return 'animations and transitions off';

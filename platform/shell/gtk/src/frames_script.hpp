#pragma once
// The page side of frames apart, in the top frame of windows of the app's own pages:
//  - FRAMES_SCRIPT, in the bridge's isolated world, finds every element marked
//    data-halvo-frame="<address>" and reports where it is, what clips it and which of the
//    page's own elements lie over it, once per animation frame after anything changed; the
//    shell's answer about each frame comes back as the element's data-halvo-frame-state.
//  - FRAMES_FLAG, in the page's world, tells the page that marked elements are shown apart,
//    so that it marks them instead of framing the page itself.

namespace halvo::platform::shell::gtk {

inline constexpr const char* FRAMES_HANDLER = "halvoFrames";

inline constexpr const char* FRAMES_FLAG =
    R"JS(Object.defineProperty(window, '__HALVO_FRAMES_APART__', { value: true, enumerable: false });)JS";

inline constexpr const char* FRAMES_SCRIPT = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.halvoFrames;
  if (!port || window.__halvoFramesReady) return;
  window.__halvoFramesReady = true;
  const ids = new WeakMap();
  const byId = new Map();
  let next = 1, queued = false, last = '{"frames":[]}';
  const rectOf = (b) => [b.left, b.top, b.width, b.height];
  const shown = (el) => { const s = getComputedStyle(el); return s.visibility !== 'hidden' && Number(s.opacity) > 0; };
  // The part of the window through which `el` can be seen: the viewport and every ancestor that clips.
  const clipOf = (el) => {
    let l = 0, t = 0, r = innerWidth, b = innerHeight;
    for (let p = el.parentElement; p && p !== document.documentElement; p = p.parentElement) {
      const s = getComputedStyle(p);
      if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
      const q = p.getBoundingClientRect();
      l = Math.max(l, q.left); t = Math.max(t, q.top); r = Math.min(r, q.right); b = Math.min(b, q.bottom);
    }
    return [l, t, Math.max(0, r - l), Math.max(0, b - t)];
  };
  const report = () => {
    queued = false;
    const frames = [];
    byId.clear();
    for (const el of document.querySelectorAll('[data-halvo-frame]')) {
      if (frames.length === 64) break;
      let id = ids.get(el);
      if (!id) { id = String(next++); ids.set(el, id); }
      byId.set(id, el);
      const b = el.getBoundingClientRect();
      const visible = el.getClientRects().length > 0 && shown(el);
      const host = el.closest('[data-halvo-frame-host]') || el.parentElement;
      const above = [];
      for (const a of host ? host.querySelectorAll('[data-halvo-above]') : []) {
        const r = a.getBoundingClientRect();
        if (r.width > 0 && r.height > 0 && shown(a) && above.length < 8) above.push(rectOf(r));
      }
      frames.push({
        id, url: el.getAttribute('data-halvo-frame'), box: visible ? rectOf(b) : [b.left, b.top, 0, 0], clip: clipOf(el),
        layout: Number(el.getAttribute('data-halvo-frame-layout')) || b.width || 1, above,
      });
    }
    const text = JSON.stringify({ frames });
    if (text === last) return;
    last = text;
    port.postMessage(text).catch(() => {});
  };
  const schedule = () => { if (!queued) { queued = true; requestAnimationFrame(report); } };
  const start = () => {
    new MutationObserver(schedule).observe(document.documentElement, { subtree: true, childList: true, attributes: true });
    new ResizeObserver(schedule).observe(document.documentElement);
    schedule();
  };
  if (document.documentElement) start(); else document.addEventListener('DOMContentLoaded', start, { once: true });
  for (const type of ['scroll', 'resize', 'transitionend', 'animationend', 'mouseover', 'mouseout'])
    addEventListener(type, schedule, { capture: true, passive: true });
  // Called by the shell (with the two texts as arguments) when a frame stops or comes back.
  window.__halvoFrameState = (id, state) => {
    const el = byId.get(id);
    if (el) el.setAttribute('data-halvo-frame-state', state);
    return true;
  };
})();)JS";

}  // namespace halvo::platform::shell::gtk

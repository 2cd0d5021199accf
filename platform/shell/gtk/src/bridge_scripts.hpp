/*
 * Both scripts talk only through CustomEvents on the shared document, carrying JSON text, because
 * the two worlds share the DOM but not their globals. A page call goes from invoke in PAGE_API to
 * '__halvo-call', then through the isolated world's postMessage to the shell. The answer comes
 * back as '__halvo-reply' and settles the pending promise with the same id. The shell delivers an
 * event by calling __halvoDeliver in the isolated world, which turns it into '__halvo-event' for
 * the page's listeners. listen asks the shell with plugin:event.listen before it stores the
 * handler, so the shell counts a listener before any event is pushed for it.
 */
#pragma once
// The page side of the bridge. Two scripts go into the top frame of every page:
//  - ISOLATED_BRIDGE runs in the isolated world "halvo-bridge", the only world where the
//    message handler exists; it relays calls from the page and hands replies and events back
//    as DOM events carrying JSON text.
//  - PAGE_API runs in the page's own world and defines window.__HALVO_SHELL__.
// Frames get neither, so a foreign iframe reaches nothing. C++ never builds script text from
// a value: replies travel as message replies, events as arguments of one fixed function.

namespace halvo::platform::shell::gtk {

// call_page_function passes this name as the world to run in. __halvoDeliver exists only on the
// isolated world's window, so a call made in any other world would not find it.
inline constexpr const char* BRIDGE_WORLD = "halvo-bridge";
// ISOLATED_BRIDGE looks up handlers.halvo by this literal name. If the two disagree, the handler
// is undefined and the script returns without installing anything, so no page call or event gets
// through.
inline constexpr const char* MESSAGE_HANDLER = "halvo";

inline constexpr const char* ISOLATED_BRIDGE = R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.halvo;
  if (!handler || window.__halvoBridgeReady) return;
  window.__halvoBridgeReady = true;
  const send = (name, text) => document.dispatchEvent(new CustomEvent(name, { detail: text }));
  // A lone surrogate as a raw character would reach the shell replaced by U+FFFD; written as
  // its escape, the shell sees it and refuses the call instead of running it with another text.
  const lone = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;
  document.addEventListener('__halvo-call', (e) => {
    const text = e.detail;
    if (typeof text !== 'string') return;
    // The shell answers every message, under the id it could read.
    handler.postMessage(text.replace(lone, (c) => '\\u' + c.charCodeAt(0).toString(16))).then(
      (reply) => send('__halvo-reply', reply),
      (err) => {
        let id;
        try { id = JSON.parse(text).id; } catch (_) { return; }
        send('__halvo-reply', JSON.stringify({ id, reply: { ok: false, value: String(err && err.message || err) } }));
      });
  });
  // Called by the shell (with the two texts as arguments) to deliver one event.
  window.__halvoDeliver = (event, payload) => {
    send('__halvo-event', '{"event":' + JSON.stringify(event) + ',"payload":' + payload + '}');
    return true;
  };
})();)JS";

// ui/tests/bridge-page-api.test.ts reads the script out of this file by this name.
inline constexpr const char* PAGE_API = R"JS((() => {
  if (window.__HALVO_SHELL__) return;
  let nextId = 1;
  const pending = new Map();
  const listeners = new Map();
  // A lost answer must not hold its caller forever. Dialogs wait for a person and downloads for
  // the network, so they get an hour.
  const limitOf = (cmd) => (/^plugin:(dialog\.|updater\.(download|install))/.test(cmd) ? 3600000 : 60000);
  document.addEventListener('__halvo-reply', (e) => {
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    clearTimeout(p.timer);
    if (m.reply.ok) p.resolve(m.reply.value); else p.reject(m.reply.value);
  });
  document.addEventListener('__halvo-event', (e) => {
    let m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    const hs = listeners.get(m.event);
    if (!hs) return;
    for (const h of Array.from(hs.values())) {
      try { h({ event: m.event, payload: m.payload }); } catch (err) { console.error(err); }
    }
  });
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    const name = String(cmd);
    const msg = { id, cmd: name };
    let text;
    try {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        const view = args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        msg.bytes = Array.from(view);
      } else {
        msg.args = args === undefined ? {} : args;
      }
      text = JSON.stringify(msg);
    } catch (err) {
      reject(String(err && err.message || err));
      return;
    }
    const limit = limitOf(name);
    const timer = setTimeout(() => {
      if (!pending.delete(id)) return;
      const why = 'no answer to ' + name + ' within ' + limit / 1000 + ' s';
      console.error('halvo bridge: ' + why);
      reject(why);
    }, limit);
    pending.set(id, { resolve, reject, timer });
    document.dispatchEvent(new CustomEvent('__halvo-call', { detail: text }));
  });
  const unlisten = async (event, id) => {
    const hs = listeners.get(event);
    if (!hs || !hs.delete(id)) return;
    await invoke('plugin:event.unlisten', { event });
  };
  const listen = async (event, handler) => {
    await invoke('plugin:event.listen', { event });
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return () => unlisten(event, id);
  };
  const op = (name) => (args) => invoke('plugin:' + name, args);
  const currentWindow = Object.freeze({
    minimize: op('window.minimize'),
    maximize: op('window.maximize'),
    unmaximize: op('window.unmaximize'),
    toggleMaximize: op('window.toggle_maximize'),
    isMaximized: op('window.is_maximized'),
    isVisible: op('window.is_visible'),
    close: op('window.close'),
    show: op('window.show'),
    hide: op('window.hide'),
    setFocus: op('window.set_focus'),
    startDragging: op('window.start_dragging'),
    scaleFactor: op('window.scale_factor'),
    innerSize: op('window.inner_size'),
    outerPosition: op('window.outer_position'),
    onResized: (handler) => listen('halvo:window-resized', handler),
  });
  // Elements marked data-halvo-drag-region drag the window on a left press and toggle
  // maximize on a double click; their children do not.
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element) || !e.target.hasAttribute('data-halvo-drag-region')) return;
    if (e.detail === 2) currentWindow.toggleMaximize().catch(() => {});
    else currentWindow.startDragging().catch(() => {});
  });
  window.__HALVO_SHELL__ = Object.freeze({
    invoke,
    listen,
    emit: (event, payload) => invoke('plugin:event.emit', { event, payload }),
    emitTo: (target, event, payload) => invoke('plugin:event.emit_to', { target, event, payload }),
    window: Object.freeze({ getCurrent: () => currentWindow }),
    app: Object.freeze({
      getName: op('app.name'), getVersion: op('app.version'), getIdentifier: op('app.identifier'),
    }),
    dialog: Object.freeze({
      ask: op('dialog.ask'), confirm: op('dialog.confirm'), message: op('dialog.message'), open: op('dialog.open'),
    }),
    shell: Object.freeze({ open: op('shell.open') }),
    opener: Object.freeze({ revealItemInDir: op('opener.reveal_item_in_dir') }),
    process: Object.freeze({ exit: op('process.exit'), restart: op('process.restart') }),
    autostart: Object.freeze({
      enable: op('autostart.enable'), disable: op('autostart.disable'), isEnabled: op('autostart.is_enabled'),
    }),
    updater: Object.freeze({
      check: op('updater.check'), download: op('updater.download'), install: op('updater.install'),
      downloadAndInstall: op('updater.download_and_install'),
    }),
  });
})();)JS";

}  // namespace halvo::platform::shell::gtk

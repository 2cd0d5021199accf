// The only door to the desktop host. The wrappers of ./commands.ts and the init functions of
// ./init.ts import it, and the components reach the host through those wrappers: the page
// global the shell injects stays behind it, so a test (or a browser run without the program)
// can put the mock host of ./mock-host.ts in its place.

export type Unlisten = () => Promise<void>;

export interface ShellEvent<T> {
  event: string;
  payload: T;
}

/** One operation of the page global: any JSON object of arguments in, a JSON value out. */
type Op<T = unknown> = (args?: Record<string, unknown>) => Promise<T>;

export interface ShellWindow {
  minimize: Op<null>;
  toggleMaximize: Op<null>;
  isMaximized: Op<boolean>;
  close: Op<null>;
  startDragging: Op<null>;
  onResized(handler: (e: ShellEvent<unknown>) => void): Promise<Unlisten>;
}

/** The shape of `window.__HALVO_SHELL__` as far as the front end uses it. */
export interface PageShell {
  invoke<T>(command: string, args?: Record<string, unknown>): Promise<T>;
  listen<T>(event: string, handler: (e: ShellEvent<T>) => void): Promise<Unlisten>;
  window: { getCurrent(): ShellWindow };
  dialog: { ask: Op<boolean>; open: Op<string | null> };
  shell: { open: Op<null> };
  process: { restart: Op<null> };
  updater: { check: Op<UpdateOffer | null>; downloadAndInstall: Op<null> };
}

/** An update the host's updater offers; `rid` names it in the later download-and-install. */
export interface UpdateOffer {
  rid: number;
  version: string;
  currentVersion?: string;
  notes: string | null;
  pubDate: string | null;
}

export interface FileFilter {
  name: string;
  extensions: string[];
}

declare global {
  interface Window {
    __HALVO_SHELL__?: PageShell;
    __HALVO_FRAMES_APART__?: boolean;
  }
}

let replacement: PageShell | null = null;

/** Puts another host (the mock) behind the door; null goes back to the page global. */
export function useShell(shell: PageShell | null): void {
  replacement = shell;
}

function shell(): PageShell {
  const s = replacement ?? (typeof window !== 'undefined' ? window.__HALVO_SHELL__ : undefined);
  if (!s) throw new Error('the desktop shell is not available');
  return s;
}

// A missing shell becomes a rejected promise, like any other failed call.
function call<T>(run: (s: PageShell) => Promise<T>): Promise<T> {
  try {
    return run(shell());
  } catch (e) {
    return Promise.reject(e);
  }
}

/**
 * Whether the desktop shell shows foreign pages apart from this one. Then a preview is an element
 * marked `data-halvo-frame="<address>"` (with `data-halvo-frame-layout`, the width the page is
 * laid out at) that the shell covers with a view of its own, in a process of its own; elements
 * marked `data-halvo-above` in the same `data-halvo-frame-host` stay visible over it, and the
 * shell sets `data-halvo-frame-state="stopped"` when the page in it hung or crashed. Anywhere
 * else (a browser, the mock host) previews are plain frames.
 */
export function framesApart(): boolean {
  return replacement === null && typeof window !== 'undefined' && window.__HALVO_FRAMES_APART__ === true;
}

/** Invokes a back-end command; rejects with the command's error text unchanged. */
export function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return call((s) => s.invoke<T>(command, args));
}

/** Subscribes to a back-end event; the handler gets each payload. */
export function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  return call((s) => s.listen<T>(event, (e) => handler(e.payload)));
}

export const appWindow = {
  minimize: () => call((s) => s.window.getCurrent().minimize()),
  toggleMaximize: () => call((s) => s.window.getCurrent().toggleMaximize()),
  isMaximized: () => call((s) => s.window.getCurrent().isMaximized()),
  close: () => call((s) => s.window.getCurrent().close()),
  onResized: (handler: () => void) => call((s) => s.window.getCurrent().onResized(() => handler())),
};

export const dialog = {
  ask: (message: string, options: { title?: string; kind?: 'info' | 'warning' | 'error'; okLabel?: string; cancelLabel?: string } = {}) =>
    call((s) => s.dialog.ask({ message, ...options })),
  /** One file; null when the user chose nothing. */
  openFile: (options: { title?: string; filters?: FileFilter[] } = {}) => call((s) => s.dialog.open({ ...options })),
};

export const systemShell = {
  /** Opens an http(s) or mailto address with the system's handler. */
  open: (url: string) => call((s) => s.shell.open({ url })),
};

export const processControl = {
  restart: () => call((s) => s.process.restart()),
};

export const updater = {
  check: () => call((s) => s.updater.check()),
  downloadAndInstall: (rid: number) => call((s) => s.updater.downloadAndInstall({ rid })),
};

export const clipboard = {
  writeText: (text: string) => call(() => navigator.clipboard.writeText(text)),
};

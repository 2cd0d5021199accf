// A scripted stand-in for the desktop host, shaped like the page global the shell injects.
// Every operation goes through `invoke` under the name the real page API uses
// ("plugin:window.minimize", "plugin:event.listen", ...), so a test scripts and inspects
// commands and plugin operations the same way. Self-contained: a browser test can bundle it
// and set `window.__HALVO_SHELL__ = createMockHost().shell` before the page's script runs.
import type { PageShell, ShellEvent, Unlisten } from './host';

export type Handler = (args: Record<string, unknown>) => unknown;

export interface MockCall {
  cmd: string;
  args: Record<string, unknown>;
}

export interface MockHost {
  shell: PageShell;
  /** Every invoke, in order (plugin operations included). */
  calls: MockCall[];
  /** Answers `cmd` with the handler's value; a thrown value or rejected promise becomes the rejection. */
  handle(cmd: string, handler: Handler): void;
  /** Answers `cmd` with a fixed value. */
  answer(cmd: string, value: unknown): void;
  /** Delivers an event to every listener of it. */
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  /** The commands called, names only, plugin operations left out unless asked for. */
  names(withPlugins?: boolean): string[];
}

export function createMockHost(): MockHost {
  const calls: MockCall[] = [];
  const handlers = new Map<string, Handler>();
  const listeners = new Map<string, Map<number, (e: ShellEvent<unknown>) => void>>();
  let nextId = 1;

  const invoke = <T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push({ cmd, args });
    const h = handlers.get(cmd);
    if (!h) return Promise.reject(`Command ${cmd} not found`);
    try {
      return Promise.resolve(h(args) as T);
    } catch (e) {
      return Promise.reject(e);
    }
  };
  // Listening and its release answer null unless a test scripts them otherwise.
  handlers.set('plugin:event.listen', () => null);
  handlers.set('plugin:event.unlisten', () => null);

  const listen = async <T>(event: string, handler: (e: ShellEvent<T>) => void): Promise<Unlisten> => {
    await invoke('plugin:event.listen', { event });
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event)!.set(id, handler as (e: ShellEvent<unknown>) => void);
    return async () => {
      if (listeners.get(event)?.delete(id)) await invoke('plugin:event.unlisten', { event });
    };
  };

  const op = <T>(name: string) => (args?: Record<string, unknown>) => invoke<T>('plugin:' + name, args ?? {});
  const currentWindow = {
    minimize: op<null>('window.minimize'),
    toggleMaximize: op<null>('window.toggle_maximize'),
    isMaximized: op<boolean>('window.is_maximized'),
    close: op<null>('window.close'),
    startDragging: op<null>('window.start_dragging'),
    onResized: (handler: (e: ShellEvent<unknown>) => void) => listen('halvo:window-resized', handler),
  };

  const shell: PageShell = {
    invoke,
    listen,
    window: { getCurrent: () => currentWindow },
    dialog: { ask: op('dialog.ask'), open: op('dialog.open') },
    shell: { open: op('shell.open') },
    process: { restart: op('process.restart') },
    updater: { check: op('updater.check'), downloadAndInstall: op('updater.download_and_install') },
  };

  return {
    shell,
    calls,
    handle: (cmd, handler) => void handlers.set(cmd, handler),
    answer: (cmd, value) => void handlers.set(cmd, () => value),
    emit(event, payload) {
      for (const h of Array.from(listeners.get(event)?.values() ?? [])) h({ event, payload });
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    names: (withPlugins = false) => calls.map((c) => c.cmd).filter((c) => withPlugins || !c.startsWith('plugin:')),
  };
}

/** A promise with its settle functions, for answers a test releases when it chooses. */
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

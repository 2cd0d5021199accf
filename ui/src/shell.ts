// The page side of the desktop shell, as the shell injects it into the top frame.
export type Unlisten = () => Promise<void>;
export interface ShellEvent<T> {
  event: string;
  payload: T;
}
export interface CurrentWindow {
  minimize(): Promise<null>;
  toggleMaximize(): Promise<null>;
  isMaximized(): Promise<boolean>;
  close(): Promise<null>;
  startDragging(): Promise<null>;
  onResized(handler: (e: ShellEvent<{ width: number; height: number }>) => void): Promise<Unlisten>;
}
export interface Shell {
  invoke<T>(command: string, args?: Record<string, unknown>): Promise<T>;
  listen<T>(event: string, handler: (e: ShellEvent<T>) => void): Promise<Unlisten>;
  window: { getCurrent(): CurrentWindow };
  app: { getName(): Promise<string>; getVersion(): Promise<string>; getIdentifier(): Promise<string> };
}

declare global {
  interface Window {
    __HALVO_SHELL__?: Shell;
  }
}

export function shell(): Shell | undefined {
  return window.__HALVO_SHELL__;
}

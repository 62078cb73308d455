// The one place that talks to the desktop shell. The shell injects `window.__RUDEVEZIVI__` before
// any page script runs (WebKitGTK through its script message handler, the browser shell through a
// WebSocket); both expose the same calls:
//   invoke(cmd, args) -> Promise<result>   rejected with the error text
//   listen(event, cb) -> Promise<unlisten> cb receives { event, id, payload }
//   emit(event, payload) -> Promise<void>  broadcast to every window
// Screens use the typed helpers in commands.ts and events.ts, never this object directly.

import { noteCallFailure } from '../lib/connection';

export interface NativeEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export type Unlisten = () => void;

export interface NativeBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, callback: (event: NativeEvent) => void): Promise<Unlisten>;
  emit(event: string, payload?: unknown): Promise<unknown>;
  windowLabel?: string;
}

declare global {
  interface Window {
    __RUDEVEZIVI__?: NativeBridge;
  }
}

export const BRIDGE_MISSING = 'Rudevezivi native bridge is not available (the page was not opened by the application)';

function bridge(): NativeBridge {
  const b = typeof window !== 'undefined' ? window.__RUDEVEZIVI__ : undefined;
  if (!b) throw new Error(BRIDGE_MISSING);
  return b;
}

export function hasBridge(): boolean {
  return typeof window !== 'undefined' && !!window.__RUDEVEZIVI__;
}

/** Invokes a native command; rejects with an Error whose message is the native error text. */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await bridge().invoke(cmd, args)) as T;
  } catch (error) {
    const failure = toError(error);
    noteCallFailure(failure.message);
    throw failure;
  }
}

export async function listen<T = unknown>(event: string, callback: (payload: T) => void): Promise<Unlisten> {
  const unlisten = await bridge().listen(event, (e) => callback(e.payload as T));
  return unlisten;
}

/** Broadcasts an event to every window (this one included). */
export async function emit(event: string, payload: unknown = null): Promise<void> {
  try {
    await bridge().emit(event, payload);
  } catch (error) {
    throw toError(error);
  }
}

export function toError(error: unknown): Error {
  if (error instanceof Error) return error;
  if (typeof error === 'string') return new Error(error);
  try {
    return new Error(JSON.stringify(error));
  } catch {
    return new Error(String(error));
  }
}

/** The message of any thrown value. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  if (error && typeof error === 'object' && 'message' in error) return String((error as { message: unknown }).message);
  return error == null ? '' : String(error);
}

// The shell's own window, dialog and system operations.
export const nativeWindow = {
  minimize: () => invoke<null>('plugin:window|minimize'),
  toggleMaximize: () => invoke<null>('plugin:window|toggle_maximize'),
  close: () => invoke<null>('plugin:window|close'),
  startDragging: () => invoke<null>('plugin:window|start_dragging'),
  isMaximized: () => invoke<boolean>('plugin:window|is_maximized'),
};

export function openWithSystem(target: string): Promise<null> {
  return invoke<null>('plugin:shell|open', { path: target });
}

/** A file of the open workspace in the system's own application (media, PDF, images, text). */
export function openLocalFile(path: string): Promise<null> {
  return invoke<null>('plugin:shell|open_local', { path });
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  defaultPath?: string;
  filters?: { name: string; extensions: string[] }[];
}

export function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return invoke('plugin:dialog|open', { options });
}

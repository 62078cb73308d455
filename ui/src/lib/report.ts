import { commands } from '../native/commands';

const SECRET_KEY = /api[_-]?key|token|authorization|cookie|secret|password/i;
const MAX_STRING = 240;
const MAX_ITEMS = 10;
const MAX_KEYS = 20;
const MAX_DEPTH = 3;

function maskSecret(value: string): string {
  if (value.length <= 8) return '[REDACTED]';
  if (value.length <= 16) return `${value.slice(0, 2)}...[REDACTED]...${value.slice(-2)}`;
  return `${value.slice(0, 4)}...[REDACTED]...${value.slice(-4)}`;
}

function clip(value: string): string {
  if (value.length <= MAX_STRING) return value;
  return `${value.slice(0, MAX_STRING)}...[truncated ${value.length - MAX_STRING} chars]`;
}

function sanitizeValue(value: unknown, depth: number, seen: WeakSet<object>): unknown {
  if (typeof value === 'string') return clip(value);
  if (value === null || typeof value !== 'object') {
    if (typeof value === 'bigint') return value.toString();
    if (typeof value === 'function' || typeof value === 'symbol') return String(value);
    return value;
  }
  if (value instanceof Error) return { name: value.name, message: clip(value.message) };
  if (seen.has(value)) return '[Circular]';
  if (depth >= MAX_DEPTH) return Array.isArray(value) ? `[Array(${value.length})]` : '[Object]';
  seen.add(value);
  if (Array.isArray(value)) {
    const out = value.slice(0, MAX_ITEMS).map((item) => sanitizeValue(item, depth + 1, seen));
    if (value.length > MAX_ITEMS) out.push(`[+${value.length - MAX_ITEMS} more items]`);
    return out;
  }
  const keys = Object.keys(value);
  const out: Record<string, unknown> = {};
  for (const key of keys.slice(0, MAX_KEYS)) {
    const item = (value as Record<string, unknown>)[key];
    if (SECRET_KEY.test(key)) out[key] = typeof item === 'string' ? maskSecret(item) : '[REDACTED]';
    else out[key] = sanitizeValue(item, depth + 1, seen);
  }
  if (keys.length > MAX_KEYS) out.__truncated__ = `+${keys.length - MAX_KEYS} more keys`;
  return out;
}

/** A JSON text of a bounded copy of `value` with secrets masked. */
export function sanitizeDetail(value: unknown): string {
  try {
    return JSON.stringify(sanitizeValue(value, 0, new WeakSet())) ?? 'null';
  } catch {
    return '[Unserializable log value]';
  }
}

async function send(level: 'error' | 'warn', source: string, message: string, detail?: unknown): Promise<void> {
  try {
    await commands.reportFrontendLog({
      level,
      source,
      message,
      ...(detail === undefined ? {} : { detail: sanitizeDetail(detail) }),
    });
  } catch (error) {
    console.warn('Failed to report frontend log:', error);
  }
}

/** Writes a UI error to the native log; never throws. */
export function reportError(source: string, message: string, detail?: unknown): Promise<void> {
  return send('error', source, message, detail);
}

export function reportWarning(source: string, message: string, detail?: unknown): Promise<void> {
  return send('warn', source, message, detail);
}

let installed = false;

export function installGlobalErrorReporting(): void {
  if (installed || typeof window === 'undefined') return;
  installed = true;
  window.addEventListener('error', (event: ErrorEvent) => {
    void reportError('window.onerror', 'Unhandled frontend error', {
      message: event.message,
      filename: event.filename,
      lineno: event.lineno,
      colno: event.colno,
      error: event.error,
    });
  });
  window.addEventListener('unhandledrejection', (event: PromiseRejectionEvent) => {
    void reportError('window.unhandledrejection', 'Unhandled promise rejection', { reason: event.reason });
  });
}

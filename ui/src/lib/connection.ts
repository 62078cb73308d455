// Whether the native side still answers. A closed bridge makes every call fail the same way; the
// page then shows one "disconnected — reconnecting" state, probes the server and reloads once it
// answers again (the page's own address carries the session).

type Listener = (lost: boolean) => void;

const LOST_PATTERNS = [/connection to Rudevezivi is closed/i, /bridge transport not ready/i, /native bridge is not available/i];
let lost = false;
const listeners = new Set<Listener>();
let probeTimer: ReturnType<typeof setTimeout> | null = null;

export function isConnectionError(text: string): boolean {
  return LOST_PATTERNS.some((p) => p.test(text));
}

export function connectionLost(): boolean {
  return lost;
}

export function onConnectionChange(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function set(next: boolean) {
  if (lost === next) return;
  lost = next;
  listeners.forEach((l) => l(next));
}

async function probe(reload: () => void, fetcher: typeof fetch) {
  try {
    const answer = await fetcher(window.location.href, { cache: 'no-store', credentials: 'same-origin' });
    if (answer.ok) {
      reload();
      return;
    }
  } catch {
    /* still away */
  }
  probeTimer = setTimeout(() => void probe(reload, fetcher), 2000);
}

/** Records a failed call; a lost connection starts the reconnect loop once. */
export function noteCallFailure(text: string, reload = () => window.location.reload(), fetcher: typeof fetch = fetch): boolean {
  if (!isConnectionError(text)) return false;
  if (!lost) {
    set(true);
    if (window.location.protocol.startsWith('http')) probeTimer = setTimeout(() => void probe(reload, fetcher), 1000);
  }
  return true;
}

export function resetConnectionForTests() {
  if (probeTimer) clearTimeout(probeTimer);
  probeTimer = null;
  lost = false;
  listeners.clear();
}

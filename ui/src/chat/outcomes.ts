// Telling the user about turns of sessions they are not looking at: which way (nothing, an in-app
// card, a system notification), once per turn, and with which words.
import type { Translate } from './chatSessions';

export type OutcomeKind = 'completed' | 'error' | 'waiting';

export interface OutcomeEntry {
  key: string;
  sessionId: string;
  title: string;
  kind: OutcomeKind;
  detail: string;
  at: number;
}

export const REMEMBERED_KEYS = 200;
export const CARD_QUIET_MS = 8000;
export const DETAIL_CHARS = 40;
export const REMEMBERED_NOTIFICATIONS = 50;
const MAX_NOTIFICATION_ID = 2147483647;

/** kind:session:turn — the turn is the request id, the permission id or the question's event id. */
export const outcomeKey = (kind: OutcomeKind, sessionId: string, turn: string) => `${kind}:${sessionId}:${turn}`;

/** Keys already told; forgets them all once more than 200 were kept. */
export class OutcomeLedger {
  private keys = new Set<string>();
  /** True the first time a key is seen. */
  first(key: string): boolean {
    if (this.keys.has(key)) return false;
    if (this.keys.size >= REMEMBERED_KEYS) this.keys.clear();
    this.keys.add(key);
    return true;
  }
}

export type OutcomeRoute = 'none' | 'card' | 'system';

/** Nothing when the user is looking at the session; a system notification when the panel or window is out of sight; else a card. */
export function routeOutcome(isCurrent: boolean, panelVisible: boolean, windowFocused: boolean): OutcomeRoute {
  if (isCurrent && panelVisible && windowFocused) return 'none';
  if (!panelVisible || !windowFocused) return 'system';
  return 'card';
}

const CARD_STATE: Record<OutcomeKind, string> = { completed: 'chat.outcome.card.completed', error: 'chat.outcome.card.error', waiting: 'chat.outcome.card.waiting' };

/** The text of a card group. */
export function cardText(entries: OutcomeEntry[], t: Translate): string {
  if (entries.length === 1) return `${entries[0].title} ${t(CARD_STATE[entries[0].kind])}`;
  if (entries.every((e) => e.kind === 'completed')) return t('chat.outcome.card.completedMany', { count: entries.length });
  return entries.map((e) => `${e.title} ${t(CARD_STATE[e.kind])}`).join(t('chat.outcome.card.joiner'));
}

/** Whitespace collapsed, at most 40 characters (then "…"). */
export function shortDetail(detail: string): string {
  const flat = detail.replace(/\s+/g, ' ').trim();
  const chars = Array.from(flat);
  return chars.length > DETAIL_CHARS ? `${chars.slice(0, DETAIL_CHARS).join('')}…` : flat;
}

/** Title and body of the system notification of an entry. */
export function systemNotice(entry: OutcomeEntry, t: Translate): { title: string; body: string } {
  const detail = shortDetail(entry.detail);
  return {
    title: t(`chat.outcome.system.${entry.kind}`),
    body: `${entry.title}${t('chat.outcome.system.colon')}${detail || t(`chat.outcome.system.${entry.kind}Default`)}`,
  };
}

/** Ids of system notifications and the session each opens; ids wrap after 2147483647, at most 50 are remembered. */
export class NotificationBook {
  private next = 0;
  private sessions = new Map<number, string>();
  add(sessionId: string): number {
    this.next = this.next >= MAX_NOTIFICATION_ID ? 1 : this.next + 1;
    this.sessions.delete(this.next);
    this.sessions.set(this.next, sessionId);
    while (this.sessions.size > REMEMBERED_NOTIFICATIONS) this.sessions.delete(this.sessions.keys().next().value as number);
    return this.next;
  }
  session(id: number): string | undefined {
    return this.sessions.get(id);
  }
  /** For tests: continue counting from `id`. */
  seek(id: number): void {
    this.next = id;
  }
}

/** Adds an entry to its card group (waiting or completion); a repeated key replaces the older entry. */
export function addToGroup(group: OutcomeEntry[], entry: OutcomeEntry): OutcomeEntry[] {
  return [...group.filter((e) => e.key !== entry.key), entry];
}

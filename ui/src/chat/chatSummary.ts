// What the chat window tells the rest of the layout about its sessions (the tab-strip indicator),
// and the ways the layout can ask it to open one.
import { useSyncExternalStore } from 'react';
import type { SessionStatus } from './chatModel';
import type { HistoryFilter } from './chatSessions';

export interface SessionSummary {
  sessionId: string;
  title: string;
  status: SessionStatus;
  statusText: string;
  startedAt?: number;
  waitingSince?: number;
  waitingKind?: 'permission' | 'question';
  unread: boolean;
  sessionType: string;
  current: boolean;
}

export interface ChatActions {
  openSession: (id: string) => void;
  openHistory: (filter: HistoryFilter) => void;
}

let summaries: SessionSummary[] = [];
let actions: ChatActions | null = null;
const listeners = new Set<() => void>();

export function publishSummaries(next: SessionSummary[]): void {
  if (sameSummaries(summaries, next)) return;
  summaries = next;
  for (const l of listeners) l();
}

function sameSummaries(a: SessionSummary[], b: SessionSummary[]): boolean {
  return a.length === b.length && a.every((x, i) => JSON.stringify(x) === JSON.stringify(b[i]));
}

export function useSessionSummaries(): SessionSummary[] {
  return useSyncExternalStore(
    (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    () => summaries,
  );
}

export function registerChatActions(next: ChatActions | null): void {
  actions = next;
}

export function chatActions(): ChatActions | null {
  return actions;
}

/** The indicator's counts: running and waiting sessions and whether any is unread. */
export function indicatorCounts(list: SessionSummary[]): { running: number; waiting: number; unread: boolean; shown: boolean } {
  const needing = list.filter((s) => s.status !== 'idle' || s.unread);
  return {
    running: needing.filter((s) => s.status === 'running').length,
    waiting: needing.filter((s) => s.status === 'waiting').length,
    unread: needing.some((s) => s.unread),
    shown: needing.length > 0,
  };
}

/** The session that has waited longest, if any waits. */
export function longestWaiting(list: SessionSummary[]): string | null {
  const waiting = list.filter((s) => s.status === 'waiting').sort((a, b) => (a.waitingSince ?? Infinity) - (b.waitingSince ?? Infinity));
  return waiting[0]?.sessionId ?? null;
}

// The session side of the chat window: which sessions the dock and the history show, in which
// order and with which texts. Pure functions over the stored list and the view states.
import type { SessionStatus, SessionView, StoredSession } from './chatModel';

export type Translate = (key: string, options?: Record<string, unknown>) => string;
export type HistoryFilter = 'all' | 'needs_attention' | 'running';

export const PAGE_SIZE = 50;
export const QUESTION_TIMEOUT_MS = 5 * 60 * 1000;
export const JUST_COMPLETED_MS = 10_000;

export function needsDisplay(view: SessionView | undefined): boolean {
  return !!view && (view.status !== 'idle' || view.unread);
}

export function needsAttention(view: SessionView | undefined): boolean {
  return !!view && (view.status === 'waiting' || view.status === 'error' || view.status === 'interrupted' || view.unread);
}

const rank = (status: SessionStatus) =>
  status === 'waiting' ? 0 : status === 'running' ? 1 : status === 'error' || status === 'interrupted' ? 2 : 3;

/** The sessions the dock shows: those needing display, waiting first, then running, then failed; ties keep list order. */
export function dockSessions(sessions: StoredSession[], views: Record<string, SessionView>): string[] {
  const ids = sessions.map((s) => s.id);
  for (const id of Object.keys(views)) if (!ids.includes(id)) ids.push(id);
  return ids
    .filter((id) => needsDisplay(views[id]))
    .map((id, index) => ({ id, index, r: rank(views[id].status) }))
    .sort((a, b) => a.r - b.r || a.index - b.index)
    .map((x) => x.id);
}

/** Sessions waiting for the user, longest waiting first. */
export function waitingSessions(views: Record<string, SessionView>): string[] {
  return Object.values(views)
    .filter((v) => v.status === 'waiting')
    .sort((a, b) => (a.waitingSince ?? Infinity) - (b.waitingSince ?? Infinity))
    .map((v) => v.sessionId);
}

export function filterHistory(sessions: StoredSession[], views: Record<string, SessionView>, filter: HistoryFilter, search: string): StoredSession[] {
  const q = search.trim().toLowerCase();
  return sessions.filter((s) => {
    if (q && !s.title.toLowerCase().includes(q)) return false;
    if (filter === 'needs_attention') return needsAttention(views[s.id]);
    if (filter === 'running') return views[s.id]?.status === 'running';
    return true;
  });
}

/** A further page appended without duplicates; more exist while a full page arrives. */
export function mergePage(loaded: StoredSession[], page: StoredSession[]): { sessions: StoredSession[]; hasMore: boolean } {
  const known = new Set(loaded.map((s) => s.id));
  return { sessions: [...loaded, ...page.filter((s) => !known.has(s.id))], hasMore: page.length >= PAGE_SIZE };
}

/** minutes:seconds */
export function clock(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(total / 60)}:${String(total % 60).padStart(2, '0')}`;
}

/** The status text of a dock chip. */
export function dockText(view: SessionView, now: number, t: Translate): string {
  switch (view.status) {
    case 'running':
      return `${view.statusText || t('chat.dock.working')} ${clock(now - (view.startedAt ?? now))}`;
    case 'waiting':
      if (view.waitingKind === 'question')
        return t('chat.dock.waitingAnswer', { time: clock(QUESTION_TIMEOUT_MS - (now - (view.waitingSince ?? now))) });
      return t('chat.dock.waitingPermission');
    case 'just_completed':
      return t('chat.dock.completed');
    case 'error':
      return t('chat.dock.failed');
    case 'interrupted':
      return t('chat.dock.interrupted');
    default:
      return view.unread || view.status === 'completed_unread' ? t('chat.dock.unread') : '';
  }
}

/** Hour:minute within 24 hours, "yesterday" within 48, days within 7, else month and day. */
export function relativeTime(ms: number, now: number, t: Translate): string {
  const age = now - ms;
  const date = new Date(ms);
  if (age < 24 * 3600_000) return `${String(date.getHours()).padStart(2, '0')}:${String(date.getMinutes()).padStart(2, '0')}`;
  if (age < 48 * 3600_000) return t('chat.time.yesterday');
  if (age < 7 * 24 * 3600_000) return t('chat.time.daysAgo', { count: Math.floor(age / (24 * 3600_000)) });
  return t('chat.time.monthDay', { month: date.getMonth() + 1, day: date.getDate() });
}

export const SESSION_TYPE_BADGES: Record<string, string> = {
  data_block: 'dataBlock',
  feishu: 'feishu',
  publish: 'publish',
  product_guide: 'productGuide',
  prompt_tool_creation: 'promptTool',
  monetize_planning: 'monetize',
  animation_story: 'animation',
};

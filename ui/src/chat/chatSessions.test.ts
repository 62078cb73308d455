import { describe, expect, it } from 'vitest';
import { emptyView, type SessionView, type StoredSession } from './chatModel';
import { clock, dockSessions, dockText, filterHistory, mergePage, relativeTime, waitingSessions } from './chatSessions';

const stored = (id: string, title = id): StoredSession => ({ id, title, session_type: 'general', updated_at: 0, message_count: 0, workspace: '/w' });
const view = (id: string, patch: Partial<SessionView>): SessionView => ({ ...emptyView(id), ...patch });
const t = (key: string, o?: Record<string, unknown>) => (o ? `${key}:${JSON.stringify(o)}` : key);

describe('dock and history selection', () => {
  const sessions = ['a', 'b', 'c', 'd', 'e', 'f'].map((id) => stored(id, `Title ${id}`));
  const views = {
    a: view('a', { status: 'just_completed' }),
    b: view('b', { status: 'running' }),
    c: view('c', { status: 'error' }),
    d: view('d', { status: 'waiting', waitingSince: 200 }),
    e: view('e', { status: 'idle' }),
    f: view('f', { status: 'idle', unread: true }),
    // A session not in the loaded page still shows (it runs in the background).
    x: view('x', { status: 'waiting', waitingSince: 100 }),
  };

  it('orders the dock waiting, running, failed, then the rest, keeping list order on ties', () => {
    expect(dockSessions(sessions, views)).toEqual(['d', 'x', 'b', 'c', 'a', 'f']);
    expect(waitingSessions(views)).toEqual(['x', 'd']);
  });

  it.each([
    ['all', '', ['a', 'b', 'c', 'd', 'e', 'f']],
    ['needs_attention', '', ['c', 'd', 'f']],
    ['running', '', ['b']],
    ['all', 'TITLE E', ['e']],
    ['needs_attention', 'title a', []],
  ] as const)('filter %s with search "%s"', (filter, search, ids) => {
    expect(filterHistory(sessions, views, filter, search).map((s) => s.id)).toEqual(ids);
  });

  it('appends a further page without duplicates; a short page ends "load more"', () => {
    const full = Array.from({ length: 50 }, (_, i) => stored(`n${i}`));
    expect(mergePage([stored('a')], full)).toMatchObject({ hasMore: true });
    const merged = mergePage([stored('a'), stored('b')], [stored('b'), stored('c')]);
    expect(merged.sessions.map((s) => s.id)).toEqual(['a', 'b', 'c']);
    expect(merged.hasMore).toBe(false);
  });
});

describe('dock texts and times', () => {
  const now = 1_000_000_000;
  it.each([
    ['a question waiting 4:30 has 0:30 left', view('q', { status: 'waiting', waitingKind: 'question', waitingSince: now - 270_000 }), 'chat.dock.waitingAnswer:{"time":"0:30"}'],
    ['a permission wait', view('p', { status: 'waiting', waitingKind: 'permission', waitingSince: now }), 'chat.dock.waitingPermission'],
    ['running shows its text and the elapsed time', view('r', { status: 'running', statusText: 'Running Bash tool', startedAt: now - 65_000 }), 'Running Bash tool 1:05'],
    ['running without text', view('r', { status: 'running', startedAt: now - 3_000 }), 'chat.dock.working 0:03'],
    ['unread', view('u', { status: 'completed_unread', unread: true }), 'chat.dock.unread'],
    ['interrupted', view('i', { status: 'interrupted' }), 'chat.dock.interrupted'],
  ])('%s', (_name, v, text) => {
    expect(dockText(v, now, t)).toBe(text);
  });

  it('never shows a negative countdown', () => {
    expect(clock(-5000)).toBe('0:00');
  });

  it.each([
    [2 * 3600_000, /^\d\d:\d\d$/],
    [30 * 3600_000, /^chat\.time\.yesterday$/],
    [3 * 24 * 3600_000 + 1000, /daysAgo:\{"count":3\}/],
    [10 * 24 * 3600_000, /monthDay/],
  ])('an age of %i ms', (age, want) => {
    const at = new Date(2026, 11, 18, 12, 0).getTime();
    expect(relativeTime(at - age, at, t)).toMatch(want);
  });
});

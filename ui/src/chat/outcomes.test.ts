import { describe, expect, it } from 'vitest';
import { indicatorCounts, longestWaiting, type SessionSummary } from './chatSummary';
import { cardText, NotificationBook, OutcomeLedger, outcomeKey, routeOutcome, shortDetail, systemNotice, type OutcomeEntry } from './outcomes';

// Dictionary stand-in: key and options, so the tests see which words were chosen.
const t = (key: string, o?: Record<string, unknown>) => (o ? `${key}(${JSON.stringify(o)})` : key.split('.').pop()!);
const entry = (kind: OutcomeEntry['kind'], title = 'A', detail = ''): OutcomeEntry => ({ key: `${kind}:${title}`, sessionId: title, title, kind, detail, at: 0 });

describe('outcome routing', () => {
  it.each([
    [true, true, true, 'none'],
    [true, false, true, 'system'],
    [true, true, false, 'system'],
    [false, true, true, 'card'],
    [false, false, true, 'system'],
    [false, true, false, 'system'],
  ])('current %s, panel visible %s, focused %s → %s', (current, visible, focused, route) => {
    expect(routeOutcome(current, visible, focused)).toBe(route);
  });

  it('tells each turn once, and forgets after 200 keys', () => {
    const ledger = new OutcomeLedger();
    const key = outcomeKey('completed', 's1', 'r1');
    expect(key).toBe('completed:s1:r1');
    expect(ledger.first(key)).toBe(true);
    expect(ledger.first(key)).toBe(false);
    expect(ledger.first(outcomeKey('error', 's1', 'r1'))).toBe(true);
    for (let i = 0; i < 200; i++) ledger.first(`k${i}`);
    expect(ledger.first(key)).toBe(true);
  });
});

describe('outcome words', () => {
  it.each<[string, OutcomeEntry[], string]>([
    ['one completion', [entry('completed')], 'A completed'],
    ['one waiting', [entry('waiting', 'B')], 'B waiting'],
    ['several completions', [entry('completed', 'A'), entry('completed', 'B')], 'chat.outcome.card.completedMany({"count":2})'],
    ['mixed', [entry('completed', 'A'), entry('error', 'B')], 'A completedjoinerB error'],
  ])('card: %s', (_, entries, text) => {
    expect(cardText(entries, t)).toBe(text);
  });

  it.each([
    ['  a\n\n b\t c ', 'a b c'],
    ['x'.repeat(40), 'x'.repeat(40)],
    ['y'.repeat(41), `${'y'.repeat(40)}…`],
    ['中'.repeat(45), `${'中'.repeat(40)}…`],
  ])('detail %j', (detail, short) => {
    expect(shortDetail(detail)).toBe(short);
  });

  it('system notice falls back to the turn text without a detail', () => {
    expect(systemNotice(entry('error', 'Chat', ''), t)).toEqual({ title: 'error', body: 'ChatcolonerrorDefault' });
    expect(systemNotice(entry('completed', 'Chat', 'Done\nwell'), t).body).toBe('ChatcolonDone well');
  });

  it('notification ids wrap and only the last 50 are remembered', () => {
    const book = new NotificationBook();
    const first = book.add('s0');
    for (let i = 1; i <= 50; i++) book.add(`s${i}`);
    expect(book.session(first)).toBeUndefined();
    expect(book.session(first + 50)).toBe('s50');
    book.seek(2147483647);
    expect(book.add('wrapped')).toBe(1);
    expect(book.session(1)).toBe('wrapped');
  });
});

describe('tab-strip indicator', () => {
  const s = (over: Partial<SessionSummary>): SessionSummary => ({ sessionId: 'x', title: 'x', status: 'idle', statusText: '', unread: false, sessionType: 'general', current: false, ...over });
  it('counts what needs display; an idle current session alone hides it', () => {
    expect(indicatorCounts([s({ current: true })]).shown).toBe(false);
    expect(
      indicatorCounts([s({ status: 'running' }), s({ status: 'running' }), s({ status: 'waiting' }), s({ unread: true, status: 'completed_unread' })]),
    ).toEqual({ running: 2, waiting: 1, unread: true, shown: true });
  });
  it('finds the longest waiting session', () => {
    const list = [s({ sessionId: 'a', status: 'waiting', waitingSince: 30 }), s({ sessionId: 'b', status: 'waiting', waitingSince: 10 }), s({ sessionId: 'c', status: 'running' })];
    expect(longestWaiting(list)).toBe('b');
    expect(longestWaiting([s({ status: 'running' })])).toBeNull();
  });
});

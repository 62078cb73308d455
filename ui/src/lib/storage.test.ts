import { afterEach, describe, expect, it, vi } from 'vitest';
import { parseSortOrder, parseStoredNumber, readLayout, taskDraft, butlerDraft, DEFAULT_SORT } from './storage';

afterEach(() => {
  vi.restoreAllMocks();
  localStorage.clear();
  sessionStorage.clear();
});

describe('stored values', () => {
  it('ignores numbers that are not finite', () => {
    const cases: [string | null, number][] = [
      [null, 250],
      ['', 250],
      ['abc', 250],
      ['Infinity', 250],
      ['NaN', 250],
      ['312', 312],
      ['300.5', 300.5],
    ];
    for (const [raw, want] of cases) expect(parseStoredNumber(raw, 250), String(raw)).toBe(want);
  });

  it('reads the layout with defaults for junk', () => {
    localStorage.setItem('vscode-layout-left-width', 'abc');
    localStorage.setItem('vscode-layout-right-width', '512');
    localStorage.setItem('vscode-layout-right-visible', 'maybe');
    expect(readLayout()).toEqual({ leftWidth: 250, rightWidth: 512, rightVisible: true });
    localStorage.setItem('vscode-layout-right-visible', 'false');
    expect(readLayout().rightVisible).toBe(false);
  });

  it('accepts only known sort fields and directions', () => {
    expect(parseSortOrder('{"field":"name","direction":"asc"}')).toEqual({ field: 'name', direction: 'asc' });
    for (const raw of ['{"field":"size","direction":"asc"}', '{"field":"name","direction":"up"}', 'not json', 'null', '[]', null]) {
      expect(parseSortOrder(raw), String(raw)).toEqual(DEFAULT_SORT);
    }
  });
});

describe('form drafts', () => {
  it('round-trips with a timestamp', () => {
    taskDraft.save({ title: 'Morning post' });
    const loaded = taskDraft.load();
    expect(loaded?.title).toBe('Morning post');
    expect(typeof loaded?.timestamp).toBe('number');
    taskDraft.clear();
    expect(taskDraft.load()).toBeNull();
  });

  it('never throws when storage fails and logs what failed', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('quota', 'QuotaExceededError');
    });
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    vi.spyOn(Storage.prototype, 'removeItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    expect(() => butlerDraft.save({ a: 1 })).not.toThrow();
    expect(butlerDraft.load()).toBeNull();
    expect(() => butlerDraft.clear()).not.toThrow();
    const messages = error.mock.calls.map((c) => c[0]);
    expect(messages).toEqual(['Failed to save butler draft:', 'Failed to load butler draft:', 'Failed to clear butler draft:']);
  });

  it('treats a corrupted draft as none', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    sessionStorage.setItem('task_create_draft', '{broken');
    expect(taskDraft.load()).toBeNull();
    sessionStorage.setItem('task_create_draft', '"text"');
    expect(taskDraft.load()).toBeNull();
  });
});

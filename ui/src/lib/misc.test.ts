import { describe, expect, it } from 'vitest';
import { createI18n } from '../i18n';
import { addToast, type Toast } from '../app/toastModel';
import { friendlyError } from './errorMessage';
import { compactNumber, formatBytes } from './format';
import { preferencesFromWire, preferencesToWire } from './preferences';
import { sanitizeDetail } from './report';

describe('figures', () => {
  it('compacts token counts', () => {
    const cases: [number, string][] = [
      [999, '999'],
      [1000, '1.0K'],
      [9999, '10.0K'],
      [12345, '12K'],
      [999_499, '999K'],
      [1_500_000, '1.5M'],
      [NaN, '0'],
    ];
    for (const [n, want] of cases) expect(compactNumber(n), String(n)).toBe(want);
  });

  it('formats sizes in steps of 1024', () => {
    const cases: [number, string][] = [
      [0, '0 B'],
      [-5, '0 B'],
      [NaN, '0 B'],
      [512, '512 B'],
      [1536, '1.5 KB'],
      [150 * 1024, '150 KB'],
      [5 * 1024 ** 3, '5.0 GB'],
    ];
    for (const [n, want] of cases) expect(formatBytes(n), String(n)).toBe(want);
  });
});

describe('preferences', () => {
  it('sends the stored startup back and falls back for unknown values', () => {
    const prefs = preferencesFromWire(
      { language: 'fr', theme: 'neon', show_hidden_files: true, close_window_behavior: 'explode', show_guide_assistant: false },
      'en-US',
    );
    expect(prefs).toEqual({ language: 'en-US', theme: 'system', showHiddenFiles: true, closeWindowBehavior: 'ask', showGuideAssistant: false });
    expect(preferencesToWire(prefs, 'main-layout').startup).toBe('main-layout');
    expect(preferencesToWire(prefs, null).startup).toBe('workspace-selector');
    expect(Object.keys(preferencesToWire(prefs, null))).toEqual(['language', 'theme', 'startup', 'show_hidden_files', 'close_window_behavior', 'show_guide_assistant']);
  });
});

describe('toasts', () => {
  it('keeps the three newest per placement', () => {
    const toast = (id: number, placement: Toast['placement']): Toast => ({ id, type: 'info', message: String(id), duration: 1, placement });
    let list: Toast[] = [];
    list = addToast(list, toast(1, 'content'));
    list = addToast(list, toast(2, 'chat'));
    list = addToast(list, toast(3, 'content'));
    list = addToast(list, toast(4, 'content'));
    list = addToast(list, toast(5, 'content'));
    expect(list.map((x) => x.id)).toEqual([2, 3, 4, 5]);
  });
});

describe('log detail sanitising', () => {
  it('masks secrets by length and key pattern', () => {
    const detail = JSON.parse(
      sanitizeDetail({ apiKey: 'short', api_key: 'abcdefghijkl', Authorization: 'Bearer sk-0123456789abcdef', password: 42, name: 'kept' }),
    );
    expect(detail).toEqual({
      apiKey: '[REDACTED]',
      api_key: 'ab...[REDACTED]...kl',
      Authorization: 'Bear...[REDACTED]...cdef',
      password: '[REDACTED]',
      name: 'kept',
    });
  });

  it('bounds strings, arrays, keys and depth and survives cycles', () => {
    const cyclic: Record<string, unknown> = { a: 1 };
    cyclic.self = cyclic;
    const wide = Object.fromEntries(Array.from({ length: 25 }, (_, i) => [`k${i}`, i]));
    const detail = JSON.parse(
      sanitizeDetail({
        long: 'x'.repeat(250),
        list: Array.from({ length: 12 }, (_, i) => i),
        cyclic,
        wide,
        deep: { l1: { l2: { l3: [1, 2] } } },
        error: new TypeError('boom'),
      }),
    );
    expect(detail.long).toBe(`${'x'.repeat(240)}...[truncated 10 chars]`);
    expect(detail.list).toHaveLength(11);
    expect(detail.list[10]).toBe('[+2 more items]');
    expect(detail.cyclic.self).toBe('[Circular]');
    expect(Object.keys(detail.wide)).toHaveLength(21);
    expect(detail.wide.__truncated__).toBe('+5 more keys');
    expect(detail.deep.l1.l2).toBe('[Object]');
    expect(detail.error).toEqual({ name: 'TypeError', message: 'boom' });
  });

  it('reports values it cannot serialise', () => {
    expect(sanitizeDetail({ n: 1n })).toBe('{"n":"1"}');
    const hostile = { get boom() { throw new Error('no'); } };
    expect(sanitizeDetail(hostile)).toBe('[Unserializable log value]');
  });
});

describe('friendly error text', () => {
  const en = createI18n('en-US', false).t;
  const zh = createI18n('zh-CN', false).t;

  it('decomposes a publish failure with a platform code', () => {
    expect(friendlyError(en, 'Publish failed: xhs: no xiaohongshu tab found')).toBe(
      'Publish failed (Xiaohongshu): No Xiaohongshu tab found for task execution. Please ensure Xiaohongshu is open in your browser and logged in.',
    );
    expect(friendlyError(zh, 'Publish failed: dy: no douyin tab found')).toMatch(/^发布失败（抖音）：/);
  });

  it('classifies AI service errors unless the text is about publishing', () => {
    expect(friendlyError(en, 'error sending request for url')).toBe(en('errors.aiNetwork'));
    expect(friendlyError(en, 'HTTP 429 Too Many Requests')).toBe(en('errors.aiRateLimit'));
    expect(friendlyError(en, 'Publish failed: x: 401 from upload')).toMatch(/^Publish failed \(X\): 401/);
  });

  it('handles empty input, raw-error markers and query prefixes', () => {
    expect(friendlyError(en, '')).toBe('Unknown error');
    expect(friendlyError(en, '', 'Delete failed')).toBe('Delete failed');
    expect(friendlyError(en, 'Readable part [raw error] stack...')).toBe('Readable part');
    expect(friendlyError(en, 'Query error: table missing')).toBe('table missing');
    expect(friendlyError(en, new Error('VorizEvovid handle not available'))).toBe('VorizEvovid service is unavailable');
  });
});

import { describe, expect, it } from 'vitest';
import { templateIconKind } from './templateIcon';

describe('template icons', () => {
  it('picks by id, then words of id, name and tags, then the category', () => {
    const cases: [Parameters<typeof templateIconKind>[0], string][] = [
      [{ id: 'account-home-nav' }, 'navigation'],
      [{ id: 'x', name: '账号主页巡检' }, 'navigation'],
      [{ id: 'comment-lead-prospecting', category: 'growth' }, 'comment'],
      [{ id: 'x', name: 'Scan', tags: ['Lead'] }, 'comment'],
      [{ id: 'x', name: '每日励志' }, 'writing'],
      [{ id: 'keyword-search-follow' }, 'search'],
      [{ id: 'x', name: '数据导出' }, 'search'],
      [{ id: 'x', name: 'Plain', category: 'growth' }, 'growth'],
      [{ id: 'x', name: 'Plain', category: 'mystery' }, 'default'],
      [{ name: 'Plain' }, 'default'],
    ];
    for (const [source, kind] of cases) expect(templateIconKind(source)).toBe(kind);
  });
});

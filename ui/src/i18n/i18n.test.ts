import { describe, expect, it } from 'vitest';
import { createI18n } from './index';
import { browserLanguage } from '../lib/preferences';

describe('translation lookup', () => {
  it('uses the active language, then en-US, then the call site default', () => {
    for (const lng of ['zh-CN', 'en-US'] as const) {
      const i18n = createI18n(lng, false);
      i18n.addResource('en-US', 'translation', 'probe.onlyEnglish', 'English only');
      const t = i18n.t.bind(i18n);
      expect(t('settings.title', '设置')).toBe(lng === 'zh-CN' ? '设置' : 'Settings');
      expect(t('probe.onlyEnglish', '仅中文默认')).toBe('English only');
      expect(t('probe.nowhere', '两边都没有')).toBe('两边都没有');
    }
  });

  it('inserts values without HTML escaping', () => {
    const t = createI18n('en-US', false).t;
    expect(t('settings.tokenUsage.resetTypeMessage', '', { type: '<b>&"x"' })).toContain('"<b>&"x""');
  });

  it('picks the start language from the browser language', () => {
    const cases: [string | undefined, string][] = [
      ['zh-TW', 'zh-CN'],
      ['ZH', 'zh-CN'],
      ['zh-CN', 'zh-CN'],
      ['fr-FR', 'en-US'],
      ['en-GB', 'en-US'],
      [undefined, 'en-US'],
    ];
    for (const [input, want] of cases) expect(browserLanguage(input), String(input)).toBe(want);
  });
});

describe('dictionaries', () => {
  it('hold every literal key the screens look up, in both languages', async () => {
    const { readdirSync, readFileSync, statSync } = await import('node:fs');
    const { join } = await import('node:path');
    const { default: en } = await import('./locales/en-US');
    const { default: zh } = await import('./locales/zh-CN');
    const has = (dict: unknown, key: string) =>
      key.split('.').reduce<unknown>((node, part) => (node && typeof node === 'object' ? (node as Record<string, unknown>)[part] : undefined), dict) !== undefined;
    const files: string[] = [];
    const walk = (dir: string) => {
      for (const name of readdirSync(dir)) {
        const path = join(dir, name);
        if (statSync(path).isDirectory()) walk(path);
        else if (/\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) && !path.includes('locales')) files.push(path);
      }
    };
    walk(join(__dirname, '..'));
    expect(files.length).toBeGreaterThan(20);
    const missing: string[] = [];
    for (const file of files) {
      const source = readFileSync(file, 'utf8');
      for (const m of source.matchAll(/\bt\(\s*'([a-zA-Z][\w-]*(?:\.[\w-]+)+)'/g))
        for (const [lang, dict] of [['en-US', en], ['zh-CN', zh]] as const) if (!has(dict, m[1])) missing.push(`${lang} ${m[1]} (${file.split('/src/')[1]})`);
      for (const m of source.matchAll(/\bw\(\s*'(\w+)'/g))
        for (const [lang, dict] of [['en-US', en], ['zh-CN', zh]] as const)
          if (!has(dict, `workspace.ui.${m[1]}`)) missing.push(`${lang} workspace.ui.${m[1]} (${file.split('/src/')[1]})`);
    }
    expect([...new Set(missing)]).toEqual([]);
  });
});

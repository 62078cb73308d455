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

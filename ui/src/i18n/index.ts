import i18next, { type i18n as I18n } from 'i18next';
import { initReactI18next } from 'react-i18next';
import type { Language } from '../native/commands';
import { browserLanguage } from '../lib/preferences';
import enUS from './locales/en-US';
import zhCN from './locales/zh-CN';

export const resources = {
  'zh-CN': { translation: zhCN },
  'en-US': { translation: enUS },
};

/**
 * Builds a translator. Lookup order: the active language, then en-US, then the default text the
 * call site passes (Chinese). Interpolated values are inserted as they are (React escapes them).
 */
export function createI18n(language: Language, withReact = true): I18n {
  const instance = i18next.createInstance();
  if (withReact) instance.use(initReactI18next);
  void instance.init({
    resources,
    lng: language,
    fallbackLng: 'en-US',
    supportedLngs: ['zh-CN', 'en-US'],
    interpolation: { escapeValue: false },
    returnNull: false,
    returnEmptyString: false,
    initAsync: false,
    initImmediate: false,
  } as never);
  return instance;
}

export const i18n = createI18n(browserLanguage(typeof navigator !== 'undefined' ? navigator.language : undefined));

export function setLanguage(language: Language): void {
  if (i18n.language !== language) void i18n.changeLanguage(language);
}

export function currentLanguage(): Language {
  return i18n.language === 'zh-CN' ? 'zh-CN' : 'en-US';
}

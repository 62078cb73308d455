import { useTranslation } from 'react-i18next';

/** Picks the Chinese or English text by the interface language; `{{name}}` takes `vars[name]`. */
export type Bi = (zh: string, en: string, vars?: Record<string, string | number>) => string;

export function pick(language: string, zh: string, en: string, vars?: Record<string, string | number>): string {
  const text = language === 'zh-CN' ? zh : en;
  return vars ? text.replace(/\{\{(\w+)\}\}/g, (whole, name: string) => (name in vars ? String(vars[name]) : whole)) : text;
}

export function useBi(): Bi {
  const { i18n } = useTranslation();
  return (zh, en, vars) => pick(i18n.language, zh, en, vars);
}

import type { Theme } from '../native/commands';

export function systemPrefersDark(): boolean {
  return typeof window !== 'undefined' && !!window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches;
}

/** Switches the colour theme without animating every colour change. */
export function applyTheme(theme: Theme): void {
  const root = document.documentElement;
  root.classList.add('no-transitions');
  const dark = theme === 'dark' || (theme === 'system' && systemPrefersDark());
  root.classList.toggle('dark', dark);
  void window.getComputedStyle(root).opacity;
  window.setTimeout(() => root.classList.remove('no-transitions'), 20);
}

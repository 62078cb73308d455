import type { CloseBehavior, Language, Preferences, PreferencesWire, Theme } from '../native/commands';

export const DEFAULT_STARTUP = 'workspace-selector';

export function browserLanguage(navigatorLanguage: string | undefined): Language {
  return (navigatorLanguage ?? '').toLowerCase().startsWith('zh') ? 'zh-CN' : 'en-US';
}

const THEMES: readonly string[] = ['light', 'dark', 'system'];
const CLOSE: readonly string[] = ['quit', 'tray', 'ask'];

/** The UI's view of the stored preferences; unknown values fall back to the defaults. */
export function preferencesFromWire(wire: PreferencesWire, fallbackLanguage: Language): Preferences {
  const language = wire.language === 'zh-CN' || wire.language === 'en-US' ? wire.language : fallbackLanguage;
  return {
    language,
    theme: (THEMES.includes(wire.theme) ? wire.theme : 'system') as Theme,
    showHiddenFiles: wire.show_hidden_files === true,
    closeWindowBehavior: (CLOSE.includes(wire.close_window_behavior) ? wire.close_window_behavior : 'ask') as CloseBehavior,
    showGuideAssistant: wire.show_guide_assistant !== false,
  };
}

/** The save argument: the stored `startup` goes back unchanged (the UI has no control for it). */
export function preferencesToWire(prefs: Preferences, storedStartup: string | undefined | null): PreferencesWire {
  return {
    language: prefs.language.trim(),
    theme: prefs.theme,
    startup: storedStartup || DEFAULT_STARTUP,
    show_hidden_files: prefs.showHiddenFiles,
    close_window_behavior: prefs.closeWindowBehavior,
    show_guide_assistant: prefs.showGuideAssistant,
  };
}

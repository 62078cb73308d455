import { createContext, useContext } from 'react';
import type { Preferences } from '../native/commands';
import { dispatchPageEvent } from '../native/events';

export interface UpdateInfo {
  version: string;
  body?: string;
  [key: string]: unknown;
}

export interface ShellState {
  preferences: Preferences | null;
  storedStartup: string | null;
  /** Re-reads the preferences and applies theme, language and close behaviour. */
  reloadPreferences: () => Promise<void>;
  updateInfo: UpdateInfo | null;
  workspace: string | null;
  mediaDependencies: { result: unknown; failed: boolean } | null;
}

export const ShellContext = createContext<ShellState>({
  preferences: null,
  storedStartup: null,
  reloadPreferences: async () => {},
  updateInfo: null,
  workspace: null,
  mediaDependencies: null,
});

export const useShell = () => useContext(ShellContext);

export type SettingsSection =
  | 'preferences'
  | 'local-bridge'
  | 'x-api'
  | 'ai-providers'
  | 'permissions'
  | 'feishu'
  | 'token-usage'
  | 'storage';
export type AiView = 'main' | 'custom';

export const OPEN_SETTINGS_EVENT = 'rudevezivi-open-settings';

export function openSettings(section: SettingsSection = 'preferences', aiView: AiView = 'main'): void {
  dispatchPageEvent(OPEN_SETTINGS_EVENT, { section, aiView });
}

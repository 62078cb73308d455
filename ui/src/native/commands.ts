import { invoke } from './bridge';

// Typed wrappers of the native commands the UI calls. Argument keys are lower camel case; record
// arguments keep their own (snake case) field names.

export type Language = 'zh-CN' | 'en-US';
export type Theme = 'light' | 'dark' | 'system';
export type CloseBehavior = 'quit' | 'tray' | 'ask';
export type EffortLevel = 'low' | 'medium' | 'high';

export interface PreferencesWire {
  language: string;
  theme: string;
  startup?: string;
  show_hidden_files: boolean;
  close_window_behavior: string;
  show_guide_assistant: boolean;
}

export interface Preferences {
  language: Language;
  theme: Theme;
  showHiddenFiles: boolean;
  closeWindowBehavior: CloseBehavior;
  showGuideAssistant: boolean;
}

export interface ProviderEntry {
  id: string;
  name: string;
  api_key: string;
  base_url: string;
  model: string;
  enabled: boolean;
  protocol: 'anthropic' | 'openai' | string;
  effort_level?: EffortLevel | string;
  [key: string]: unknown;
}

export interface AiConfig {
  providers: ProviderEntry[];
  active_provider: string;
  managed_effort_level?: EffortLevel | string;
  [key: string]: unknown;
}

export interface MediaEntry {
  id: string;
  name: string;
  api_key: string;
  base_url?: string;
  model?: string;
  enabled: boolean;
  protocol?: string;
  steps?: number | null;
  [key: string]: unknown;
}

export interface MediaConfig {
  image_providers: MediaEntry[];
  active_image_provider: string;
  video_providers: MediaEntry[];
  active_video_provider: string;
  tts_providers: MediaEntry[];
  active_tts_provider: string;
  media_cache_dir?: string;
  animation_output_dir?: string;
  [key: string]: unknown;
}

export interface TokenUsageRow {
  sessionType: string;
  turns: number;
  inputTokens: number;
  outputTokens: number;
  cacheCreationTokens: number;
  cacheReadTokens: number;
  totalTokens: number;
  costUsd?: number;
}

export interface TokenUsageStats {
  totalTokens: number;
  totalInputTokens: number;
  totalOutputTokens: number;
  totalTurns: number;
  totalCacheCreationTokens: number;
  totalCacheReadTokens: number;
  byType: TokenUsageRow[];
}

export interface StorageCategory {
  key: string;
  label: string;
  bytes: number;
  count: number;
}

export interface StorageSnapshot {
  totalBytes: number;
  reclaimableBytes: number;
  scannedAt: number;
  stale: boolean;
  warnings: string[];
  categories: StorageCategory[];
}

export interface CleanResult {
  removedCount: number;
  freedBytes: number;
  skipped: { reason: string }[];
  failed: { reason: string }[];
}

export interface FrontendLogPayload {
  level: 'error' | 'warn';
  source: string;
  message: string;
  detail?: string;
}

export const commands = {
  getPreferences: () => invoke<PreferencesWire>('get_preferences'),
  savePreferences: (preferences: PreferencesWire) => invoke<null>('save_preferences', { preferences }),
  cancelCloseRequest: () => invoke<null>('cancel_close_request'),
  hideToTray: () => invoke<null>('hide_to_tray'),
  quitApplication: () => invoke<null>('quit_application_command'),
  getLocalBridgeRuntimeStatus: () => invoke<{ state?: string; detail?: string } | null>('get_local_bridge_runtime_status'),
  checkMediaDependencies: () => invoke<unknown>('check_media_dependencies'),
  getAiConfig: () => invoke<AiConfig>('get_ai_config'),
  saveAiConfig: (config: AiConfig) => invoke<null>('save_ai_config', { config }),
  readMediaConfig: () => invoke<MediaConfig>('read_media_config'),
  saveMediaConfig: (config: MediaConfig) => invoke<null>('save_media_config', { config }),
  getTokenBalance: () => invoke<number>('get_token_balance'),
  getCurrentWorkspace: () => invoke<string | null>('get_current_workspace'),
  setCurrentWorkspace: (path: string) => invoke<unknown>('set_current_workspace', { path }),
  clearCurrentWorkspace: () => invoke<null>('clear_current_workspace_command'),
  getRecentWorkspaces: () => invoke<unknown>('get_recent_workspaces'),
  selectLocalDirectory: () => invoke<string | null>('select_local_directory'),
  checkXApiEnvironment: () => invoke<{ python?: { kind?: string } }>('check_x_api_environment'),
  installUpdate: () => invoke<null>('install_update'),
  reportFrontendLog: (payload: FrontendLogPayload) => invoke<null>('report_frontend_log', { payload }),
  getAppVersion: () => invoke<string>('get_app_version'),
  getAppEnv: () => invoke<string>('get_app_env'),
  getTokenUsageStats: (sessionType: string | null) => invoke<TokenUsageStats>('get_token_usage_stats', { sessionType }),
  resetTokenUsageStats: (sessionType: string | null) => invoke<number>('reset_token_usage_stats', { sessionType }),
  getStorageScanSnapshot: () => invoke<StorageSnapshot | null>('get_storage_scan_snapshot'),
  scanStorageUsage: () => invoke<StorageSnapshot>('scan_storage_usage'),
  cleanStorageCategory: (category: string) => invoke<CleanResult>('clean_storage_category', { category }),
  cleanAllStorage: () => invoke<CleanResult>('clean_all_storage'),
};

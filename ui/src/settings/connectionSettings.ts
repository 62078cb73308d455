import { invoke } from '../native/bridge';

export interface BridgeAddress {
  ip: string;
  port: number;
}

export interface BridgeConfig {
  endpoint: string;
  fern_crest_ws: BridgeAddress;
  rest_api: BridgeAddress;
  timeout_ms: number;
  publish_timeout_ms: number;
  sync_interval_ms: number;
}

export interface RateLimitRow {
  action: string;
  window1hMax: number;
  window1dMax: number;
  minIntervalMs: number;
  accounts: Array<{ accountId: string; current1h: number; current1d: number }>;
}

export interface XApiEnvironment {
  python?: { kind?: string; version?: string; path?: string; current?: string; required?: string };
  xdk?: { kind?: string; version?: string | null; reason?: string };
  x_api_ready?: boolean;
}

export interface WorkspaceRule {
  tool_name?: string;
  path_pattern?: string;
  action: string;
}

export const DEFAULT_WS: BridgeAddress = { ip: '127.0.0.1', port: 20086 };
export const DEFAULT_REST: BridgeAddress = { ip: '127.0.0.1', port: 20088 };

export const settingsApi = {
  bridgeConfig: () => invoke<BridgeConfig>('get_local_bridge_config'),
  saveBridgeConfig: (config: BridgeConfig) => invoke<null>('update_local_bridge_config', { config }),
  rateLimits: () => invoke<RateLimitRow[]>('get_rate_limit_status'),
  xEnvironment: () => invoke<XApiEnvironment>('check_x_api_environment'),
  xOAuth: () => invoke<{ sync_interval_ms: number }>('get_x_oauth_config'),
  saveXOAuth: (sync_interval_ms: number) => invoke<null>('update_x_oauth_config', { config: { sync_interval_ms } }),
  xCredentials: () => invoke<{ client_id: string; client_secret: string }>('get_x_api_credentials_config'),
  saveXCredentials: (client_id: string, client_secret: string) =>
    invoke<null>('update_x_api_credentials_config', { config: { client_id, client_secret } }),
  currentWorkspace: () => invoke<string | null>('get_current_workspace'),
  rules: (root: string) => invoke<WorkspaceRule[]>('get_workspace_rules_v2', { sessionId: root, workspaceRoot: root }),
  removeRule: (root: string, ruleIndex: number) =>
    invoke<null>('remove_workspace_rule_v2', { sessionId: root, workspaceRoot: root, ruleIndex }),
  clearRules: (root: string) => invoke<null>('clear_workspace_rules_v2', { sessionId: root, workspaceRoot: root }),
  rulesTrust: (root: string) => invoke<'none' | 'trusted' | 'untrusted'>('get_workspace_rules_trust', { workspaceRoot: root }),
  trustRules: (root: string) => invoke<null>('trust_workspace_rules', { workspaceRoot: root }),
};

/** Milliseconds shown as whole seconds (at least 1). */
export function msToSeconds(ms: number): number {
  return Math.max(1, Math.round(ms / 1000));
}

/** The stored interval in whole minutes, cut, at least 1. */
export function msToMinutes(ms: number): number {
  return Math.max(1, Math.floor(ms / 60000));
}

/** Why an address cannot be saved, or null. */
export function addressProblem(ip: string, port: string): 'ip' | 'port' | null {
  if (!ip.trim()) return 'ip';
  const text = port.trim();
  if (!/^\d+$/.test(text)) return 'port';
  const n = Number(text);
  return n >= 1 && n <= 65535 ? null : 'port';
}

/** A whole number of at least 1, or null. */
export function positiveWhole(text: string): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return n >= 1 ? n : null;
}

/** The minimum interval of a rate-limit row: minutes, seconds or milliseconds. */
export function formatInterval(ms: number): string {
  if (ms >= 60000) return `${Math.floor(ms / 60000)}m`;
  if (ms >= 1000) return `${Math.floor(ms / 1000)}s`;
  return `${ms}ms`;
}

/** The busiest account's hourly and daily counts of a row. */
export function busiest(row: RateLimitRow): { hour: number; day: number } {
  return {
    hour: row.accounts.reduce((m, a) => Math.max(m, a.current1h), 0),
    day: row.accounts.reduce((m, a) => Math.max(m, a.current1d), 0),
  };
}

/** The rule's label: the tool (or "*") with its path pattern in brackets. */
export function ruleLabel(rule: WorkspaceRule): string {
  const tool = rule.tool_name || '*';
  return rule.path_pattern ? `${tool} (${rule.path_pattern})` : tool;
}

/** A rules-file error that only means there is no file yet. */
export function isMissingRulesError(message: string): boolean {
  return ['No such file', 'not found', '系统找不到', 'os error 2'].some((part) => message.includes(part));
}

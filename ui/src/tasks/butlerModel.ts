// The publishing butler's form and detail logic: account choices with stale ones, the targets and
// the task configuration a butler is stored as, and the texts of its history table.
import { BUTLER_PREFIX, encodeButlerDescription, type ButlerConfig, type ButlerTarget, type Execution } from './tasksModel';

export const BUTLER_PLATFORM_KEYS = ['twitter', 'xhs', 'instagram', 'douyin', 'tiktok', 'facebook', 'wechat_channels'] as const;

/** An online managed account the butler may publish to. */
export interface ButlerAccountChoice {
  accountId: string;
  screenName: string;
  displayName?: string;
  avatarUrl?: string;
  stale?: boolean;
}
/** Online managed accounts by platform key (X: bridge accounts only). */
export type ButlerAccounts = Record<string, ButlerAccountChoice[]>;

export interface ButlerFormState {
  butlerName: string;
  prompt: string;
  intervalMinutes: number;
  selectedPlatforms: string[];
  selectedAccountIds: Record<string, string[]>;
}

export const INTERVAL_PRESETS = [30, 60, 120, 240, 720, 1440];

export function emptyButlerForm(): ButlerFormState {
  return { butlerName: '', prompt: '', intervalMinutes: 60, selectedPlatforms: [], selectedAccountIds: {} };
}

export function formFromButler(name: string, config: ButlerConfig): ButlerFormState {
  return {
    butlerName: name.startsWith(BUTLER_PREFIX) ? name.slice(BUTLER_PREFIX.length) : name,
    prompt: config.prompt,
    intervalMinutes: config.intervalMinutes,
    selectedPlatforms: config.targets.map((t) => t.platform),
    selectedAccountIds: Object.fromEntries(config.targets.map((t) => [t.platform, t.accounts.map((a) => a.accountId)])),
  };
}

/** A platform's choices: its online accounts, then the saved ones that are no longer among them (stale). */
export function accountChoices(platform: string, accounts: ButlerAccounts, saved?: ButlerConfig | null): ButlerAccountChoice[] {
  const online = accounts[platform] ?? [];
  const savedAccounts = saved?.targets.find((t) => t.platform === platform)?.accounts ?? [];
  const stale = savedAccounts
    .filter((a) => !online.some((o) => o.accountId === a.accountId))
    .map((a) => ({ accountId: a.accountId, screenName: a.screenName, stale: true }));
  return [...online, ...stale];
}

export function canSubmitButler(form: ButlerFormState): boolean {
  return (
    form.butlerName.trim() !== '' &&
    form.prompt.trim() !== '' &&
    form.intervalMinutes >= 30 &&
    form.selectedPlatforms.length > 0 &&
    form.selectedPlatforms.every((p) => (form.selectedAccountIds[p] ?? []).length > 0)
  );
}

export const intervalInRange = (minutes: number) => minutes >= 30 && minutes <= 1440;

export function buildButlerTargets(form: ButlerFormState, choicesOf: (platform: string) => ButlerAccountChoice[]): ButlerTarget[] {
  const targets: ButlerTarget[] = [];
  for (const platform of form.selectedPlatforms) {
    const choices = choicesOf(platform);
    const accounts = (form.selectedAccountIds[platform] ?? []).map((id) => {
      const choice = choices.find((c) => c.accountId === id);
      return choice?.stale ? { accountId: id, screenName: choice.screenName, isManaged: false } : { accountId: id, screenName: choice?.screenName ?? id };
    });
    if (accounts.length > 0) targets.push({ platform, accounts });
  }
  return targets;
}

/** The task configuration a butler is stored as. */
export function butlerTaskConfig(name: string, config: ButlerConfig, language: string): Record<string, unknown> {
  return {
    name: `${BUTLER_PREFIX}${name.trim()}`,
    description: encodeButlerDescription(config, language),
    type: 'scheduled',
    execution_mode: 'ai_session',
    script_path: '',
    schedule_mode: 'interval',
    interval_seconds: config.intervalMinutes * 60,
    tags: ['tool-plaza', 'butler'],
  };
}

/** Configured accounts that are not among the platform's online managed accounts. */
export function staleAccounts(config: ButlerConfig | null, accounts: ButlerAccounts): Set<string> {
  const stale = new Set<string>();
  for (const target of config?.targets ?? [])
    for (const account of target.accounts)
      if (!(accounts[target.platform] ?? []).some((a) => a.accountId === account.accountId)) stale.add(`${target.platform}:${account.accountId}`);
  return stale;
}

export function allStale(config: ButlerConfig | null, accounts: ButlerAccounts): boolean {
  const total = (config?.targets ?? []).reduce((n, t) => n + t.accounts.length, 0);
  return total === 0 || staleAccounts(config, accounts).size >= total;
}

export function runDuration(seconds: number | undefined): string {
  if (seconds === undefined || seconds === null) return '—';
  if (seconds < 60) return `${Math.floor(seconds)}s`;
  return `${Math.floor(seconds / 60)}m ${Math.floor(seconds % 60)}s`;
}

export function runSummary(run: Execution): string {
  const cut = (text: string) => (Array.from(text).length > 80 ? `${Array.from(text).slice(0, 80).join('')}...` : text);
  if (run.finalOutput) return cut(run.finalOutput);
  if (run.errorMessage) return cut(run.errorMessage);
  return '—';
}

/** month/day hour:minute, "—" when empty. */
export function shortTime(value: string | undefined): string {
  if (!value) return '—';
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return value;
  const p = (n: number) => String(n).padStart(2, '0');
  return `${p(d.getMonth() + 1)}/${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

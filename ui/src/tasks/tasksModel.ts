// The Tasks area's data: tasks and runs as the view holds them, schedule rules and their cron
// form, the editor's configuration, the transcript's display items and the butler's CONFIG block.
// Pure functions, tested without a window.

export type TaskType = 'python' | 'ai' | 'tools';
export type PermissionMode = 'workspace_full_access' | 'full_access';
export type ExecStatus = 'pending' | 'running' | 'success' | 'failure';

export interface Execution {
  id: string;
  taskId: string;
  runNo?: number;
  sessionCode?: string;
  taskSessionId?: string;
  startTime: string;
  endTime?: string;
  duration?: number;
  status: ExecStatus;
  exitCode?: number;
  output: string;
  error: string;
  stdout: string;
  stderr: string;
  finalOutput?: string;
  errorMessage?: string;
  metadata?: Record<string, unknown>;
  command?: string;
  workingDirectory?: string;
  scriptPath?: string;
}

export interface Statistics {
  totalExecutions: number;
  successCount: number;
  failureCount: number;
  successRate: number;
  averageDuration: number;
}

export interface Task {
  id: string;
  name: string;
  type: TaskType;
  target: string;
  description: string;
  scriptPath: string;
  executionMode: string;
  isScheduled: boolean;
  status: string;
  enabled: boolean;
  schedules: string[];
  scheduleMode?: 'interval' | 'fixed_time';
  intervalSeconds?: number;
  timeout?: number;
  retryCount?: number;
  retryDelay?: number;
  lastExecution?: Execution;
  lastExecutionTime: string;
  nextExecutionTime: string;
  lastExecutionStatus?: string;
  statistics: Statistics;
  createdAt: string;
  updatedAt: string;
  tags: string[];
  permissionMode: PermissionMode;
  pauseReason?: string;
  userDescription?: string;
}

type Raw = Record<string, any>;

const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const optStr = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined);
const optNum = (v: unknown): number | undefined => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);

export function readTags(value: unknown): string[] {
  let list = value;
  if (typeof value === 'string') {
    try {
      list = JSON.parse(value);
    } catch {
      return [];
    }
  }
  return Array.isArray(list) ? list.filter((x): x is string => typeof x === 'string') : [];
}

function readMetadata(value: unknown): Record<string, unknown> | undefined {
  let parsed = value;
  if (typeof value === 'string') {
    try {
      parsed = JSON.parse(value);
    } catch {
      return undefined;
    }
  }
  return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? (parsed as Record<string, unknown>) : undefined;
}

export function toExecution(raw: Raw): Execution {
  const status: ExecStatus = ['pending', 'running', 'success', 'failure'].includes(raw.status) ? raw.status : 'failure';
  const metadata = readMetadata(raw.metadata);
  const fromMeta = (key: string) => optStr(raw[key]) ?? optStr(metadata?.[key]);
  return {
    id: str(raw.id),
    taskId: str(raw.taskId),
    runNo: optNum(raw.runNo),
    sessionCode: optStr(raw.sessionCode),
    taskSessionId: optStr(raw.taskSessionId),
    startTime: str(raw.startTime),
    endTime: optStr(raw.endTime),
    duration: optNum(raw.duration),
    status,
    exitCode: optNum(raw.exitCode),
    output: str(raw.finalOutput) || str(raw.stdout) || str(raw.output),
    error: str(raw.errorMessage) || str(raw.stderr) || str(raw.error),
    stdout: str(raw.stdout),
    stderr: str(raw.stderr),
    finalOutput: optStr(raw.finalOutput),
    errorMessage: optStr(raw.errorMessage),
    metadata,
    command: fromMeta('command'),
    workingDirectory: fromMeta('workingDirectory'),
    scriptPath: fromMeta('scriptPath'),
  };
}

export function toStatistics(raw: Raw | undefined): Statistics {
  const n = (v: unknown) => optNum(v) ?? 0;
  return {
    totalExecutions: n(raw?.totalExecutions),
    successCount: n(raw?.successCount),
    failureCount: n(raw?.failureCount),
    successRate: n(raw?.successRate),
    averageDuration: n(raw?.averageDuration),
  };
}

export function toTask(raw: Raw): Task {
  const tags = readTags(raw.tags);
  const ai = raw.executionMode === 'ai_session';
  const type: TaskType = ai && tags.includes('prompt-tool') ? 'tools' : ai ? 'ai' : 'python';
  return {
    id: str(raw.id),
    name: str(raw.name),
    type,
    target: type === 'python' ? str(raw.scriptPath) : str(raw.description),
    description: str(raw.description),
    scriptPath: str(raw.scriptPath),
    executionMode: str(raw.executionMode) || 'script',
    isScheduled: raw.type === 'scheduled',
    status: str(raw.status) || 'idle',
    enabled: raw.enabled !== false,
    schedules: Array.isArray(raw.schedules) ? raw.schedules.filter((s: unknown) => typeof s === 'string') : [],
    scheduleMode: raw.scheduleMode === 'interval' ? 'interval' : raw.scheduleMode ? 'fixed_time' : undefined,
    intervalSeconds: optNum(raw.intervalSeconds),
    timeout: optNum(raw.timeout),
    retryCount: optNum(raw.retryCount),
    retryDelay: optNum(raw.retryDelay),
    lastExecution: raw.lastExecution && typeof raw.lastExecution === 'object' ? toExecution(raw.lastExecution) : undefined,
    lastExecutionTime: str(raw.lastExecutionTime),
    nextExecutionTime: str(raw.nextExecutionTime),
    lastExecutionStatus: optStr(raw.lastExecutionStatus),
    statistics: toStatistics(raw.statistics ?? raw),
    createdAt: str(raw.createdAt),
    updatedAt: str(raw.updatedAt),
    tags,
    permissionMode: raw.permissionMode === 'full_access' ? 'full_access' : 'workspace_full_access',
    pauseReason: optStr(raw.pauseReason),
    userDescription: optStr(raw.userDescription),
  };
}

/** Tasks of the TASKS list: tool-plaza and prompt-tool tasks live elsewhere. */
export function listedTasks(tasks: Task[]): Task[] {
  return tasks.filter((t) => !t.tags.includes('tool-plaza') && !t.tags.includes('prompt-tool'));
}

/** Load errors that only mean "no workspace yet": the list stays empty without an error. */
export function isNoWorkspaceError(text: string): boolean {
  const lower = text.toLowerCase();
  return (
    ['database is not initialized', 'no workspace selected', 'no workspace is currently selected', 'no working directory selected'].some(
      (s) => lower.includes(s),
    ) || ['数据库未初始化', '未选择工作区', '未选择工作目录'].some((s) => text.includes(s))
  );
}

export type Translate = (key: string, values?: Record<string, unknown>) => string;

export function intervalText(t: Translate, seconds: number | undefined): string {
  if (!seconds || seconds <= 0) return t('tasksView.interval.notConfigured');
  if (seconds % 86400 === 0) return t('tasksView.interval.days', { count: seconds / 86400 });
  if (seconds % 3600 === 0) return t('tasksView.interval.hours', { count: seconds / 3600 });
  if (seconds % 60 === 0) return t('tasksView.interval.minutes', { count: seconds / 60 });
  return t('tasksView.interval.seconds', { count: seconds });
}

/** 2026/01/02 09:05:00 in local time; "—" when empty; an unparsable value as it came. */
export function timeText(value: string | undefined | null): string {
  if (!value) return '—';
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return value;
  const p = (n: number) => String(n).padStart(2, '0');
  return `${date.getFullYear()}/${p(date.getMonth() + 1)}/${p(date.getDate())} ${p(date.getHours())}:${p(date.getMinutes())}:${p(date.getSeconds())}`;
}

// ---- schedule rules ----

export type RuleKind = 'daily' | 'weekly' | 'monthly' | 'yearly';
export interface ScheduleRule {
  id: string;
  kind: RuleKind;
  hour: number;
  minute: number;
  weekday?: number;
  dayOfMonth?: number;
  monthOfYear?: number;
}

const newId = () => (typeof crypto !== 'undefined' && 'randomUUID' in crypto ? crypto.randomUUID() : `rule-${Math.random()}`);

export function defaultRule(): ScheduleRule {
  return { id: newId(), kind: 'daily', hour: 9, minute: 0 };
}

export function withKind(rule: ScheduleRule, kind: RuleKind): ScheduleRule {
  const next: ScheduleRule = { id: rule.id, kind, hour: rule.hour, minute: rule.minute };
  if (kind === 'weekly') next.weekday = rule.weekday ?? 0;
  if (kind === 'monthly' || kind === 'yearly') next.dayOfMonth = rule.dayOfMonth ?? 1;
  if (kind === 'yearly') next.monthOfYear = rule.monthOfYear ?? 1;
  return next;
}

export function ruleToCron(rule: ScheduleRule): string {
  const p = (n: number) => String(n).padStart(2, '0');
  const dom = rule.kind === 'monthly' || rule.kind === 'yearly' ? String(rule.dayOfMonth ?? 1) : '*';
  const month = rule.kind === 'yearly' ? String(rule.monthOfYear ?? 1) : '*';
  const weekday = rule.kind === 'weekly' ? String(rule.weekday ?? 0) : '*';
  return `0 ${p(rule.minute)} ${p(rule.hour)} ${dom} ${month} ${weekday}`;
}

export function cronToRule(expression: string): ScheduleRule | null {
  let fields = expression.trim().split(/\s+/);
  if (fields.length === 5) fields = ['0', ...fields];
  if (fields.length !== 6 || fields[0] !== '0') return null;
  if (!fields.every((f) => /^(\d+|\*)$/.test(f))) return null;
  const [, minute, hour, dom, month, weekday] = fields;
  if (minute === '*' || hour === '*') return null;
  const base = { id: newId(), hour: Number(hour), minute: Number(minute) };
  const star = (f: string) => f === '*';
  if (star(dom) && star(month) && star(weekday)) return { ...base, kind: 'daily' };
  if (star(dom) && star(month) && !star(weekday)) return { ...base, kind: 'weekly', weekday: Number(weekday) };
  if (!star(dom) && star(month) && star(weekday)) return { ...base, kind: 'monthly', dayOfMonth: Number(dom) };
  if (!star(dom) && !star(month) && star(weekday)) return { ...base, kind: 'yearly', dayOfMonth: Number(dom), monthOfYear: Number(month) };
  return null;
}

const sameTime = (a: ScheduleRule, b: ScheduleRule) =>
  a.kind === b.kind && a.hour === b.hour && a.minute === b.minute && a.weekday === b.weekday && a.dayOfMonth === b.dayOfMonth && a.monthOfYear === b.monthOfYear;

export function isDuplicate(rule: ScheduleRule, rules: ScheduleRule[]): boolean {
  return rules.some((r) => r.id !== rule.id && sameTime(r, rule));
}

export const MAX_RULES = 10;

/** The rule "Add Time Point" appends: the last rule an hour later, else five minutes later, else daily 09:00. */
export function nextRule(rules: ScheduleRule[]): ScheduleRule {
  const last = rules[rules.length - 1] ?? defaultRule();
  const free = (candidate: ScheduleRule) => !rules.some((r) => sameTime(r, candidate));
  let candidate = { ...last, id: newId() };
  for (let i = 0; i < 24; i++) {
    candidate = { ...candidate, hour: (candidate.hour + 1) % 24 };
    if (free(candidate)) return candidate;
  }
  for (let i = 0; i < 12; i++) {
    candidate = { ...candidate, minute: (candidate.minute + 5) % 60 };
    if (free(candidate)) return candidate;
  }
  return defaultRule();
}

const WEEKDAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];

export function describeRule(t: Translate, rule: ScheduleRule): string {
  const p = (n: number) => String(n).padStart(2, '0');
  const time = `${p(rule.hour)}:${p(rule.minute)}`;
  let kind: string;
  if (rule.kind === 'weekly') kind = t('tasksView.rule.weekly', { day: t(`tasksView.weekday.${WEEKDAYS[rule.weekday ?? 0]}`) });
  else if (rule.kind === 'monthly') kind = t('tasksView.rule.monthly', { day: rule.dayOfMonth ?? 1 });
  else if (rule.kind === 'yearly') kind = t('tasksView.rule.yearly', { month: rule.monthOfYear ?? 1, day: rule.dayOfMonth ?? 1 });
  else kind = t('tasksView.rule.daily');
  return `${kind} ${time}`;
}

// ---- the editor's form and the configuration it sends ----

export type IntervalUnit = 'minutes' | 'hours' | 'days';
export interface TaskForm {
  type: TaskType;
  target: string;
  name: string;
  userDescription: string;
  permissionMode: PermissionMode;
  isScheduled: boolean;
  scheduleMode: 'interval' | 'fixed_time';
  intervalValue: number;
  intervalUnit: IntervalUnit;
  scheduleRules: ScheduleRule[];
}

export function defaultForm(): TaskForm {
  return {
    type: 'python',
    target: '',
    name: '',
    userDescription: '',
    permissionMode: 'workspace_full_access',
    isScheduled: false,
    scheduleMode: 'interval',
    intervalValue: 2,
    intervalUnit: 'hours',
    scheduleRules: [defaultRule()],
  };
}

const UNIT_SECONDS: Record<IntervalUnit, number> = { minutes: 60, hours: 3600, days: 86400 };

export function secondsToInterval(seconds: number | undefined): { value: number; unit: IntervalUnit } {
  if (!seconds || seconds <= 0) return { value: 2, unit: 'hours' };
  if (seconds % 86400 === 0) return { value: seconds / 86400, unit: 'days' };
  if (seconds % 3600 === 0) return { value: seconds / 3600, unit: 'hours' };
  if (seconds % 60 === 0) return { value: seconds / 60, unit: 'minutes' };
  return { value: Math.max(1, Math.ceil(seconds / 60)), unit: 'minutes' };
}

export function formFromTask(task: Task): TaskForm {
  const interval = secondsToInterval(task.intervalSeconds);
  const rules = task.schedules.map(cronToRule).filter((r): r is ScheduleRule => r !== null);
  const ai = task.type === 'ai' || task.type === 'tools';
  return {
    type: task.type,
    target: task.target,
    name: task.name,
    userDescription: task.userDescription ?? '',
    permissionMode: ai ? task.permissionMode : 'workspace_full_access',
    isScheduled: task.isScheduled,
    scheduleMode: task.scheduleMode === 'fixed_time' ? 'fixed_time' : 'interval',
    intervalValue: interval.value,
    intervalUnit: interval.unit,
    scheduleRules: rules.length > 0 ? rules : [defaultRule()],
  };
}

/** The first failed check of a save, as a text key; null when the form may be saved. */
export function validateForm(form: TaskForm): string | null {
  if (!form.name.trim()) return 'tasksView.editor.errors.name';
  const ai = form.type === 'ai' || form.type === 'tools';
  if (ai && !form.target.trim()) return 'tasksView.editor.errors.description';
  if (form.type === 'python' && !form.target.trim()) return 'tasksView.editor.errors.script';
  if (form.isScheduled && form.scheduleMode === 'interval' && !(form.intervalValue > 0)) return 'tasksView.editor.errors.interval';
  if (form.isScheduled && form.scheduleMode === 'fixed_time') {
    if (form.scheduleRules.length === 0) return 'tasksView.editor.errors.noRules';
    if (form.scheduleRules.some((r) => isDuplicate(r, form.scheduleRules))) return 'tasksView.editor.errors.duplicateRules';
  }
  return null;
}

export function buildTaskConfig(form: TaskForm, edited?: Task): Record<string, unknown> {
  const ai = form.type === 'ai' || form.type === 'tools';
  const config: Record<string, unknown> = {
    name: form.name.trim(),
    description: ai ? form.target.trim() : '',
    type: form.isScheduled ? 'scheduled' : 'immediate',
    execution_mode: ai ? 'ai_session' : 'script',
    script_path: form.type === 'python' ? form.target.trim() : '',
  };
  if (form.isScheduled) {
    config.schedule_mode = form.scheduleMode === 'interval' ? 'interval' : 'crontab';
    if (form.scheduleMode === 'interval') config.interval_seconds = form.intervalValue * UNIT_SECONDS[form.intervalUnit];
    else config.schedules = form.scheduleRules.map(ruleToCron);
  }
  if (edited) {
    if (edited.timeout !== undefined) config.timeout = edited.timeout;
    if (edited.retryCount !== undefined) config.retry_count = edited.retryCount;
    if (edited.retryDelay !== undefined) config.retry_delay = edited.retryDelay;
  }
  let tags = edited ? [...edited.tags] : [];
  if (form.type === 'tools' && !tags.includes('prompt-tool')) tags = ['prompt-tool', ...tags];
  if (tags.length > 0 || edited) config.tags = tags;
  if (ai) config.permission_mode = form.permissionMode;
  if (form.userDescription.trim()) config.user_description = form.userDescription.trim();
  return config;
}

// ---- transcript ----

export type ToolState = 'running' | 'success' | 'error' | 'cancelled' | 'interrupted';
export interface TranscriptTool {
  id: string;
  tool: string;
  action: string;
  input: string;
  output: string;
  status: ToolState;
  duration?: number;
  startTime?: number;
  endTime?: number;
}
export type TranscriptItem =
  | { type: 'thinking'; id: string; content: string; active: boolean }
  | { type: 'tool'; id: string; call: TranscriptTool }
  | { type: 'text'; id: string; content: string };
export interface TranscriptAttachment {
  name: string;
  mediaType: string;
  base64?: string;
  relPath?: string;
  absPath?: string;
  bytes?: number;
  kind?: string;
}
export interface TranscriptMessage {
  id: string;
  role: 'user' | 'assistant';
  content: string;
  timestamp: number;
  status?: string;
  items: TranscriptItem[];
  attachments: TranscriptAttachment[];
}

export const isImageAttachment = (a: TranscriptAttachment) => a.kind === 'image' || a.mediaType.startsWith('image/');

/** The chip label of a non-image attachment: its extension in capitals (at most five letters), else by kind. */
export function attachmentBadge(a: TranscriptAttachment): string {
  const dot = a.name.lastIndexOf('.');
  const ext = dot > 0 ? a.name.slice(dot + 1) : '';
  if (ext && ext.length <= 5) return ext.toUpperCase();
  if (isImageAttachment(a)) return 'IMG';
  if (a.mediaType.startsWith('text/')) return 'TXT';
  return 'FILE';
}

function toAttachments(raw: unknown): TranscriptAttachment[] {
  if (!Array.isArray(raw)) return [];
  return raw
    .filter((a): a is Raw => !!a && typeof a === 'object')
    .map((a) => ({
      name: str(a.name) || 'file',
      mediaType: str(a.media_type),
      base64: optStr(a.base64) || undefined,
      relPath: optStr(a.rel_path) || undefined,
      absPath: optStr(a.abs_path) || undefined,
      bytes: optNum(a.bytes),
      kind: optStr(a.kind),
    }));
}

export const CANCELLED_OUTPUT = 'Tool execution was cancelled by the user before it completed.';
const reportedStatuses = new Set<string>();

export function toolState(status: string, output: string | undefined): ToolState {
  let state: ToolState;
  if (status === 'running' || status === 'cancelled' || status === 'interrupted') state = status;
  else if (['success', 'completed', 'succeeded'].includes(status)) state = 'success';
  else {
    if (!['error', 'failed', 'timeout'].includes(status) && !reportedStatuses.has(status)) {
      reportedStatuses.add(status);
      console.warn(`[transcript] unknown tool call status: ${status}`);
    }
    state = 'error';
  }
  return state === 'error' && output === CANCELLED_OUTPUT ? 'cancelled' : state;
}

/** Milliseconds from a stored timestamp; values below 10^12 are seconds. */
export function timestampMs(value: unknown): number {
  const n = typeof value === 'number' ? value : 0;
  return n < 1e12 ? n * 1000 : n;
}

export function toTranscript(stored: Raw[]): TranscriptMessage[] {
  return stored
    .filter((m) => m.role === 'user' || m.role === 'assistant')
    .map((m, index) => {
      const calls: TranscriptTool[] = (Array.isArray(m.tool_calls) ? m.tool_calls : []).map((c: Raw) => ({
        id: str(c.id),
        tool: str(c.tool),
        action: str(c.action),
        input: str(c.input),
        output: str(c.output),
        status: toolState(str(c.status), optStr(c.output)),
        duration: optNum(c.duration),
        startTime: optNum(c.start_time),
        endTime: optNum(c.end_time),
      }));
      let items: TranscriptItem[] = [];
      if (m.role === 'assistant') {
        if (Array.isArray(m.timeline) && m.timeline.length > 0) {
          for (const item of m.timeline as Raw[]) {
            if (item.type === 'thinking') items.push({ type: 'thinking', id: str(item.id), content: str(item.content), active: item.is_complete === false });
            else if (item.type === 'tool') {
              const call = calls.find((c) => c.id === item.tool_call_id);
              if (call) items.push({ type: 'tool', id: str(item.id), call });
            } else items.push({ type: 'text', id: str(item.id), content: str(item.content) });
          }
        } else {
          if (m.thinking) items.push({ type: 'thinking', id: `${m.id}-thinking`, content: str(m.thinking), active: m.thinking_complete === false });
          items = items.concat(calls.map((call) => ({ type: 'tool' as const, id: `${call.id}-item`, call })));
          if (m.content) items.push({ type: 'text', id: `${m.id}-text`, content: str(m.content) });
        }
      }
      return {
        id: str(m.id) || `${m.role}-${m.timestamp}-${index}`,
        role: m.role,
        content: str(m.content),
        timestamp: timestampMs(m.timestamp),
        status: optStr(m.status),
        items,
        attachments: toAttachments(m.attachments),
      };
    });
}

/** Thinking and tool items that precede a text item form one working group. */
export type TranscriptBlock = { kind: 'work'; items: TranscriptItem[] } | { kind: 'text'; item: TranscriptItem & { type: 'text' } };
export function groupItems(items: TranscriptItem[]): TranscriptBlock[] {
  const blocks: TranscriptBlock[] = [];
  for (const item of items) {
    if (item.type === 'text') blocks.push({ kind: 'text', item });
    else {
      const last = blocks[blocks.length - 1];
      if (last && last.kind === 'work') last.items.push(item);
      else blocks.push({ kind: 'work', items: [item] });
    }
  }
  return blocks;
}

/** Long thinking: the head and tail with the omitted count, until the user asks for more. */
export function shortenThinking(content: string, revealed = 0): { head: string; tail: string; omitted: number } | null {
  const chars = Array.from(content);
  if (chars.length <= 10240) return null;
  const headLength = Math.min(chars.length - 2048, 8192 + revealed);
  const omitted = chars.length - 2048 - headLength;
  if (omitted <= 0) return null;
  return { head: chars.slice(0, headLength).join(''), tail: chars.slice(chars.length - 2048).join(''), omitted };
}

// ---- publishing butler ----

export const BUTLER_PREFIX = '管家: ';
export interface ButlerAccount {
  accountId: string;
  screenName: string;
  isManaged?: boolean;
}
export interface ButlerTarget {
  platform: string;
  accounts: ButlerAccount[];
}
export interface ButlerConfig {
  prompt: string;
  targets: ButlerTarget[];
  intervalMinutes: number;
}

export const BUTLER_PLATFORMS: Record<string, { code: string; en: string; zh: string }> = {
  twitter: { code: 'x', en: 'X (Twitter)', zh: 'X 推特' },
  xhs: { code: 'xhs', en: 'Xiaohongshu (RED)', zh: '小红书' },
  instagram: { code: 'ig', en: 'Instagram', zh: 'Instagram' },
  douyin: { code: 'dy', en: 'Douyin', zh: '抖音' },
  tiktok: { code: 'tt', en: 'TikTok', zh: 'TikTok' },
  facebook: { code: 'fb', en: 'Facebook', zh: 'Facebook' },
  wechat_channels: { code: 'sph', en: 'WeChat Channels', zh: '微信视频号' },
};

export function butlerTargetsBlock(targets: ButlerTarget[], language: string): string {
  const en = language === 'en-US';
  const lines: string[] = [];
  for (const target of targets) {
    const platform = BUTLER_PLATFORMS[target.platform];
    if (!platform) continue;
    for (const account of target.accounts) {
      if (account.isManaged === false) continue;
      lines.push(
        en
          ? `- ${platform.en}: account_id = "${account.accountId}" (@${account.screenName}) (platform: "${platform.code}")`
          : `- ${platform.zh}：account_id = "${account.accountId}"（@${account.screenName}）（platform: "${platform.code}"）`,
      );
    }
  }
  if (lines.length === 0) return '';
  return [
    '---',
    en
      ? 'Publish targets (please use publish_to_platform tool to publish, specifying target via account_id):'
      : '发布目标账号（请使用 publish_to_platform 工具发布，通过 account_id 指定目标）：',
    ...lines,
    en
      ? 'Note: When calling publish_to_platform, you only need to provide platform and account_id for each target in targets. The tool will automatically look up the instance ID and publish.'
      : '注意：调用 publish_to_platform 时，targets 每项只需提供 platform 和 account_id，工具会自动反查实例 ID 完成发布。',
    '---',
  ].join('\n');
}

export function encodeButlerDescription(config: ButlerConfig, language: string): string {
  const block = butlerTargetsBlock(config.targets, language);
  const json = JSON.stringify({
    prompt: config.prompt,
    targets: config.targets.map((t) => ({
      platform: t.platform,
      accounts: t.accounts.map((a) => (a.isManaged === false ? { accountId: a.accountId, screenName: a.screenName, isManaged: false } : { accountId: a.accountId, screenName: a.screenName })),
    })),
    intervalMinutes: config.intervalMinutes,
  });
  return `${config.prompt}\n\n${block ? `${block}\n\n` : ''}<!-- CONFIG:${json} -->`;
}

export function decodeButlerConfig(description: string): ButlerConfig | null {
  const match = /<!-- CONFIG:\s*(\{.*?\})\s* -->/.exec(description);
  if (!match) return null;
  try {
    const parsed = JSON.parse(match[1]);
    if (!parsed || typeof parsed !== 'object') return null;
    return {
      prompt: str(parsed.prompt),
      targets: Array.isArray(parsed.targets) ? parsed.targets : [],
      intervalMinutes: optNum(parsed.intervalMinutes) ?? 60,
    };
  } catch {
    return null;
  }
}

export const isButler = (task: Task) => task.tags.includes('tool-plaza') && task.tags.includes('butler');

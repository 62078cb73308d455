import { describe, expect, it, vi } from 'vitest';
import { createI18n } from '../i18n';
import {
  buildTaskConfig,
  cronToRule,
  decodeButlerConfig,
  defaultForm,
  describeRule,
  encodeButlerDescription,
  formFromTask,
  groupItems,
  intervalText,
  isDuplicate,
  isNoWorkspaceError,
  listedTasks,
  nextRule,
  readTags,
  ruleToCron,
  secondsToInterval,
  shortenThinking,
  timestampMs,
  toExecution,
  toTask,
  toTranscript,
  toolState,
  validateForm,
  type ScheduleRule,
  type TaskForm,
} from './tasksModel';
import { debounce, taskBadges } from './TasksSidebar';

const en = createI18n('en-US', false).t as unknown as (k: string, v?: Record<string, unknown>) => string;
const zh = createI18n('zh-CN', false).t as unknown as (k: string, v?: Record<string, unknown>) => string;
const rule = (r: Partial<ScheduleRule>): ScheduleRule => ({ id: Math.random().toString(), kind: 'daily', hour: 9, minute: 0, ...r });

describe('schedule rules', () => {
  it('turn into cron expressions and back', () => {
    const cases: [Partial<ScheduleRule>, string][] = [
      [{ kind: 'daily', hour: 18, minute: 30 }, '0 30 18 * * *'],
      [{ kind: 'weekly', hour: 7, minute: 5, weekday: 3 }, '0 05 07 * * 3'],
      [{ kind: 'monthly', hour: 9, minute: 0, dayOfMonth: 1 }, '0 00 09 1 * *'],
      [{ kind: 'yearly', hour: 23, minute: 59, dayOfMonth: 31, monthOfYear: 12 }, '0 59 23 31 12 *'],
    ];
    for (const [r, cron] of cases) {
      expect(ruleToCron(rule(r))).toBe(cron);
      const back = cronToRule(cron)!;
      expect({ ...back, id: '' }).toEqual({ ...rule(r), id: '' });
    }
  });

  it('read five fields as if a zero second came first and refuse what they cannot show', () => {
    expect(cronToRule('30 18 * * *')).toMatchObject({ kind: 'daily', hour: 18, minute: 30 });
    for (const bad of ['0 */5 * * * *', '0 0 9-17 * * *', '0 0 9 1,15 * *', '5 0 9 * * *', '0 0 9 1 * 1', 'nonsense', '0 * 9 * * *'])
      expect(cronToRule(bad), bad).toBeNull();
  });

  it('add the next free time point and spot duplicates', () => {
    const a = rule({ hour: 9 });
    const b = rule({ hour: 10 });
    expect(nextRule([a, b])).toMatchObject({ kind: 'daily', hour: 11, minute: 0 });
    const all = Array.from({ length: 24 }, (_, h) => rule({ hour: h }));
    expect(nextRule(all)).toMatchObject({ hour: 23, minute: 5 });
    const twin = { ...a, id: 'other' };
    expect(isDuplicate(a, [a, twin])).toBe(true);
    expect(isDuplicate(a, [a, b])).toBe(false);
  });

  it('describe themselves in both languages', () => {
    expect(describeRule(en, rule({ kind: 'weekly', weekday: 1, hour: 8, minute: 3 }))).toBe('every Mon 08:03');
    expect(describeRule(en, rule({ kind: 'yearly', monthOfYear: 2, dayOfMonth: 14, hour: 20, minute: 0 }))).toBe('on 2/14 of every year 20:00');
    expect(describeRule(zh, rule({ kind: 'daily', hour: 9, minute: 0 }))).toBe('每天 09:00');
  });
});

describe('intervals', () => {
  it('read and write seconds', () => {
    const texts: [number | undefined, string][] = [
      [undefined, 'Not configured'],
      [0, 'Not configured'],
      [259200, 'Every 3 days'],
      [7200, 'Every 2 hours'],
      [5400, 'Every 90 minutes'],
      [45, 'Every 45 seconds'],
    ];
    for (const [seconds, text] of texts) expect(intervalText(en, seconds)).toBe(text);
    expect(secondsToInterval(90)).toEqual({ value: 2, unit: 'minutes' });
    expect(secondsToInterval(259200)).toEqual({ value: 3, unit: 'days' });
    expect(secondsToInterval(-1)).toEqual({ value: 2, unit: 'hours' });
  });
});

describe('task editor configuration', () => {
  const form = (f: Partial<TaskForm>): TaskForm => ({ ...defaultForm(), name: ' n ', ...f });

  it('sends what the task commands take', () => {
    expect(buildTaskConfig(form({ type: 'ai', target: ' do it ', isScheduled: true, intervalValue: 3, intervalUnit: 'days', permissionMode: 'full_access' }))).toEqual({
      name: 'n',
      description: 'do it',
      type: 'scheduled',
      execution_mode: 'ai_session',
      script_path: '',
      schedule_mode: 'interval',
      interval_seconds: 259200,
      permission_mode: 'full_access',
    });
    const rules = [rule({ hour: 18, minute: 30 }), rule({ kind: 'monthly', dayOfMonth: 1 })];
    expect(buildTaskConfig(form({ target: 'a.py', isScheduled: true, scheduleMode: 'fixed_time', scheduleRules: rules, userDescription: ' note ' }))).toEqual({
      name: 'n',
      description: '',
      type: 'scheduled',
      execution_mode: 'script',
      script_path: 'a.py',
      schedule_mode: 'crontab',
      schedules: ['0 30 18 * * *', '0 00 09 1 * *'],
      user_description: 'note',
    });
  });

  it('keeps what the editor does not show of an edited task', () => {
    const task = toTask({ id: 't', name: 'x', executionMode: 'ai_session', description: 'd', tags: '["prompt-tool","x"]', timeout: 30, retryCount: 2, type: 'immediate' });
    const config = buildTaskConfig(formFromTask(task), task);
    expect(config).toMatchObject({ timeout: 30, retry_count: 2, tags: ['prompt-tool', 'x'], permission_mode: 'workspace_full_access' });
  });

  it('refuses the first thing that is missing', () => {
    const dup = rule({});
    const cases: [Partial<TaskForm>, string | null][] = [
      [{ name: '  ' }, 'tasksView.editor.errors.name'],
      [{ type: 'ai', target: ' ' }, 'tasksView.editor.errors.description'],
      [{ type: 'python', target: '' }, 'tasksView.editor.errors.script'],
      [{ target: 'a.py', isScheduled: true, intervalValue: 0 }, 'tasksView.editor.errors.interval'],
      [{ target: 'a.py', isScheduled: true, scheduleMode: 'fixed_time', scheduleRules: [] }, 'tasksView.editor.errors.noRules'],
      [{ target: 'a.py', isScheduled: true, scheduleMode: 'fixed_time', scheduleRules: [dup, { ...dup, id: 'b' }] }, 'tasksView.editor.errors.duplicateRules'],
      [{ type: 'ai', target: 'go' }, null],
    ];
    for (const [f, want] of cases) expect(validateForm(form(f)), JSON.stringify(f)).toBe(want);
  });

  it('opens an edited task with its rules', () => {
    const task = toTask({ id: 't', name: 'x', type: 'scheduled', scheduleMode: 'crontab', schedules: ['0 30 18 * * *', '0 0 9 1 * *', '0 */5 * * * *'], scriptPath: 'a.py' });
    const f = formFromTask(task);
    expect(f.scheduleMode).toBe('fixed_time');
    expect(f.scheduleRules.map(ruleToCron)).toEqual(['0 30 18 * * *', '0 00 09 1 * *']);
  });
});

describe('tasks and runs from the commands', () => {
  it('read tags, types, statuses and the list filter', () => {
    expect(readTags('["a",1,"b"]')).toEqual(['a', 'b']);
    expect(readTags('not json')).toEqual([]);
    expect(readTags({})).toEqual([]);
    const tasks = [
      toTask({ id: '1', executionMode: 'ai_session', tags: '["prompt-tool"]' }),
      toTask({ id: '2', executionMode: 'ai_session', tags: ['tool-plaza', 'butler'] }),
      toTask({ id: '3', executionMode: 'ai_session', permissionMode: 'full_access' }),
      toTask({ id: '4', executionMode: 'script', permissionMode: 'bogus' }),
    ];
    expect(tasks.map((t) => t.type)).toEqual(['tools', 'ai', 'ai', 'python']);
    expect(listedTasks(tasks).map((t) => t.id)).toEqual(['3', '4']);
    expect(tasks[2].permissionMode).toBe('full_access');
    expect(tasks[3].permissionMode).toBe('workspace_full_access');
    expect(toExecution({ status: 'cancelled' }).status).toBe('failure');
    expect(toExecution({ finalOutput: '', stdout: 'out', errorMessage: '', stderr: 'err', metadata: '{"command":"python a.py"}' })).toMatchObject({
      output: 'out',
      error: 'err',
      command: 'python a.py',
    });
    expect(isNoWorkspaceError('The database is not initialized; choose a workspace first')).toBe(true);
    expect(isNoWorkspaceError('数据库未初始化，请先选择工作区')).toBe(true);
    expect(isNoWorkspaceError('disk I/O error')).toBe(false);
  });

  it('mark full access in the list badges in both languages', () => {
    const task = toTask({ id: '3', executionMode: 'ai_session', permissionMode: 'full_access', type: 'scheduled', scheduleMode: 'interval', intervalSeconds: 3600 });
    expect(taskBadges(en, task).map((b) => b.text)).toEqual(['AI', 'Every 1 hours', '⚠️ Full Access']);
    expect(taskBadges(zh, task).map((b) => b.text)).toEqual(['AI', '每 1 小时', '⚠️ 完全权限']);
  });
});

describe('transcript', () => {
  it('maps tool states, timestamps and groups work before text', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const states: [string, string | undefined, string][] = [
      ['completed', undefined, 'success'],
      ['timeout', undefined, 'error'],
      ['error', 'Tool execution was cancelled by the user before it completed.', 'cancelled'],
      ['weird', undefined, 'error'],
      ['weird', undefined, 'error'],
      ['running', undefined, 'running'],
    ];
    for (const [status, output, want] of states) expect(toolState(status, output)).toBe(want);
    expect(warn).toHaveBeenCalledTimes(1);
    warn.mockRestore();
    expect(timestampMs(1_700_000_000)).toBe(1_700_000_000_000);
    expect(timestampMs(1_700_000_000_000)).toBe(1_700_000_000_000);

    const [, answer] = toTranscript([
      { id: 'u', role: 'user', content: 'q', timestamp: 1 },
      {
        id: 'a',
        role: 'assistant',
        content: 'done',
        timestamp: 2,
        tool_calls: [{ id: 'c1', tool: 'Bash', status: 'success', output: 'ok' }],
        timeline: [
          { type: 'thinking', id: 'a-thinking-0', content: 'hm', is_complete: true },
          { type: 'tool', id: 'a-tool-1', tool_call_id: 'c1' },
          { type: 'tool', id: 'a-tool-2', tool_call_id: 'missing' },
          { type: 'text', id: 'a-text-final', content: 'done' },
        ],
      },
      { id: 's', role: 'system', content: 'x' },
    ]);
    expect(answer.items.map((i) => i.type)).toEqual(['thinking', 'tool', 'text']);
    expect(groupItems(answer.items).map((b) => b.kind)).toEqual(['work', 'text']);
    const [fallback] = toTranscript([{ id: 'b', role: 'assistant', content: 'c', thinking: 't', tool_calls: [{ id: 'x', tool: 'Read', status: 'error' }] }]);
    expect(fallback.items.map((i) => i.type)).toEqual(['thinking', 'tool', 'text']);
  });

  it('shortens thinking only past 10,240 characters', () => {
    expect(shortenThinking('a'.repeat(10240))).toBeNull();
    const short = shortenThinking('a'.repeat(10241))!;
    expect(short.omitted).toBe(1);
    expect(short.head.length).toBe(8192);
    expect(short.tail.length).toBe(2048);
    expect(shortenThinking('a'.repeat(30000), 8192)!.omitted).toBe(30000 - 2048 - 16384);
  });
});

describe('butler configuration', () => {
  it('round-trips the CONFIG line and lists only managed targets', () => {
    const config = {
      prompt: 'line one\nline two',
      targets: [
        { platform: 'twitter', accounts: [{ accountId: 'x1', screenName: 'me' }] },
        { platform: 'instagram', accounts: [{ accountId: 'i1', screenName: 'pic' }, { accountId: 'i2', screenName: 'old', isManaged: false }] },
      ],
      intervalMinutes: 60,
    };
    const text = encodeButlerDescription(config, 'en-US');
    expect(text).toContain('- X (Twitter): account_id = "x1" (@me) (platform: "x")');
    expect(text).toContain('- Instagram: account_id = "i1" (@pic) (platform: "ig")');
    expect(text).not.toContain('"i2" (@old)');
    expect(decodeButlerConfig(text)).toEqual(config);
    expect(encodeButlerDescription(config, 'zh-CN')).toContain('- X 推特：account_id = "x1"（@me）（platform: "x"）');
    expect(decodeButlerConfig('no config')).toBeNull();
    expect(decodeButlerConfig('<!-- CONFIG:{broken} -->')).toBeNull();
  });
});

describe('list reload', () => {
  it('runs once for a burst of events', () => {
    vi.useFakeTimers();
    const fn = vi.fn();
    const later = debounce(fn, 300);
    for (let i = 0; i < 5; i++) later();
    vi.advanceTimersByTime(299);
    expect(fn).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(fn).toHaveBeenCalledTimes(1);
    vi.useRealTimers();
  });
});

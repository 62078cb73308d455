import { describe, expect, it } from 'vitest';
import { toTask } from '../tasks/tasksModel';
import { intervalChoices, promptToolConfig, promptToolForm, unitStartValue, validatePromptTool } from './promptToolEdit';

const tool = (extra: Record<string, unknown> = {}) =>
  toTask({
    id: 't1',
    name: 'Daily post',
    executionMode: 'ai_session',
    description: 'write a post',
    tags: '["prompt-tool","xhs","report"]',
    timeout: 30,
    retryCount: 2,
    retryDelay: 5,
    type: 'immediate',
    ...extra,
  });

describe('prompt tool edit form', () => {
  it('shows only platform tags and sends the typed ones after prompt-tool', () => {
    const task = tool();
    const form = promptToolForm(task);
    expect(form.platformTags).toBe('xhs');
    const cases: [string, string[]][] = [
      ['', ['prompt-tool']],
      [' twitter , ,xhs ', ['prompt-tool', 'twitter', 'xhs']],
      ['prompt-tool, douyin', ['prompt-tool', 'douyin']],
    ];
    for (const [typed, tags] of cases) expect(promptToolConfig({ ...form, platformTags: typed }, task).tags).toEqual(tags);
    expect(promptToolConfig(form, task)).toMatchObject({ timeout: 30, retry_count: 2, retry_delay: 5, description: 'write a post', execution_mode: 'ai_session' });
  });

  it('opens a 90-minute interval as 90 minutes and offers it as an extra choice', () => {
    const form = promptToolForm(tool({ type: 'scheduled', scheduleMode: 'interval', intervalSeconds: 5400 }));
    expect([form.isScheduled, form.intervalValue, form.intervalUnit]).toEqual([true, 90, 'minutes']);
    expect(intervalChoices('minutes', 90)).toEqual([5, 10, 15, 20, 30, 45, 60, 90]);
    expect(intervalChoices('hours', 2)).toEqual([1, 2, 3, 4, 6, 8, 12, 24]);
    expect([unitStartValue('minutes'), unitStartValue('hours'), unitStartValue('days')]).toEqual([5, 1, 1]);
    expect(promptToolConfig({ ...form, intervalValue: 3, intervalUnit: 'hours' }, tool()).interval_seconds).toBe(10800);
  });

  it('checks name, prompt and rules in order', () => {
    const form = promptToolForm(tool());
    const rule = { id: 'a', kind: 'daily' as const, hour: 9, minute: 0 };
    const cases: [Partial<typeof form>, string | null][] = [
      [{ name: ' ', target: '' }, 'plaza.promptTool.edit.errors.name'],
      [{ target: '  ' }, 'plaza.promptTool.edit.errors.prompt'],
      [{ isScheduled: true, scheduleMode: 'fixed_time', scheduleRules: [] }, 'plaza.promptTool.edit.errors.noRules'],
      [{ isScheduled: true, scheduleMode: 'fixed_time', scheduleRules: [rule, { ...rule, id: 'b' }] }, 'plaza.promptTool.edit.errors.duplicates'],
      [{ isScheduled: true, scheduleMode: 'fixed_time', scheduleRules: [rule] }, null],
    ];
    for (const [change, error] of cases) expect(validatePromptTool({ ...form, ...change })).toBe(error);
  });
});

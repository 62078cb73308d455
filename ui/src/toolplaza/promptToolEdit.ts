// The "Edit Tool" form of a prompt tool: filled from the task, checked, and turned into the
// configuration `update_task` takes.
import { buildTaskConfig, formFromTask, isDuplicate, type IntervalUnit, type Task, type TaskForm } from '../tasks/tasksModel';
import { PLATFORMS } from './toolPlazaModel';

export interface PromptToolForm extends TaskForm {
  platformTags: string;
}

export const INTERVAL_CHOICES: Record<IntervalUnit, number[]> = {
  minutes: [5, 10, 15, 20, 30, 45, 60],
  hours: [1, 2, 3, 4, 6, 8, 12, 24],
  days: [1, 2, 3, 5, 7, 14, 30],
};

/** The values offered for `unit`; a current value outside the list is offered too. */
export function intervalChoices(unit: IntervalUnit, current: number): number[] {
  const list = INTERVAL_CHOICES[unit];
  return list.includes(current) ? list : [...list, current].sort((a, b) => a - b);
}

/** The value a unit starts with when the user switches to it. */
export const unitStartValue = (unit: IntervalUnit) => (unit === 'minutes' ? 5 : 1);

const isPlatformTag = (tag: string) => (PLATFORMS as readonly string[]).includes(tag);

export function promptToolForm(task: Task): PromptToolForm {
  return { ...formFromTask(task), type: 'tools', platformTags: task.tags.filter(isPlatformTag).join(', ') };
}

/** The typed platform tags: split at commas, trimmed, empty parts dropped. */
export function parseTags(text: string): string[] {
  return text
    .split(',')
    .map((s) => s.trim())
    .filter(Boolean);
}

/** The text key of the first failed check; null when the form may be saved. */
export function validatePromptTool(form: PromptToolForm): string | null {
  if (!form.name.trim()) return 'plaza.promptTool.edit.errors.name';
  if (!form.target.trim()) return 'plaza.promptTool.edit.errors.prompt';
  if (form.isScheduled && form.scheduleMode === 'fixed_time') {
    if (form.scheduleRules.length === 0) return 'plaza.promptTool.edit.errors.noRules';
    if (form.scheduleRules.some((r) => isDuplicate(r, form.scheduleRules))) return 'plaza.promptTool.edit.errors.duplicates';
  }
  return null;
}

/** The `update_task` configuration: the typed tags after "prompt-tool", timeout and retries kept. */
export function promptToolConfig(form: PromptToolForm, task: Task): Record<string, unknown> {
  const tags = parseTags(form.platformTags).filter((tag) => tag !== 'prompt-tool');
  return buildTaskConfig({ ...form, type: 'tools' }, { ...task, tags });
}

import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Modal } from '../app/Modal';
import { useToast } from '../app/services';
import { errorText, openDialog } from '../native/bridge';
import { tasksApi } from './tasksApi';
import {
  MAX_RULES,
  buildTaskConfig,
  defaultForm,
  defaultRule,
  describeRule,
  formFromTask,
  isDuplicate,
  nextRule,
  validateForm,
  withKind,
  type RuleKind,
  type ScheduleRule,
  type Task,
  type TaskForm,
} from './tasksModel';

const DRAFT_KEY = 'task_create_draft';

function readDraft(): Partial<TaskForm> | null {
  try {
    const raw = sessionStorage.getItem(DRAFT_KEY);
    return raw ? (JSON.parse(raw) as Partial<TaskForm>) : null;
  } catch (e) {
    console.debug('task draft unreadable', e);
    return null;
  }
}

function restoreDraft(draft: Partial<TaskForm>): TaskForm {
  const form = defaultForm();
  const ai = draft.type === 'ai' || draft.type === 'tools';
  return {
    ...form,
    name: draft.name ?? '',
    target: draft.target ?? '',
    type: draft.type ?? form.type,
    permissionMode: ai && draft.permissionMode ? draft.permissionMode : 'workspace_full_access',
    isScheduled: draft.isScheduled ?? false,
    scheduleMode: draft.scheduleMode ?? 'interval',
    ...(draft.intervalValue && draft.intervalUnit ? { intervalValue: draft.intervalValue, intervalUnit: draft.intervalUnit } : {}),
    scheduleRules: draft.scheduleRules && draft.scheduleRules.length > 0 ? draft.scheduleRules : [defaultRule()],
    userDescription: draft.userDescription ?? '',
  };
}

const pad = (n: number) => String(n).padStart(2, '0');

export function RuleRow({ rule, rules, onChange, onRemove }: { rule: ScheduleRule; rules: ScheduleRule[]; onChange: (r: ScheduleRule) => void; onRemove?: () => void }) {
  const { t } = useTranslation();
  const duplicate = isDuplicate(rule, rules);
  return (
    <div className="task-rule" data-testid="task-rule">
      <select className="select select-sm" value={rule.kind} onChange={(e) => onChange(withKind(rule, e.target.value as RuleKind))}>
        <option value="daily">每天</option>
        <option value="weekly">每周</option>
        <option value="monthly">每月</option>
        <option value="yearly">每年</option>
      </select>
      {rule.kind === 'yearly' && (
        <select className="select select-sm" value={rule.monthOfYear} onChange={(e) => onChange({ ...rule, monthOfYear: Number(e.target.value) })}>
          {Array.from({ length: 12 }, (_, i) => (
            <option key={i} value={i + 1}>{`${i + 1}月`}</option>
          ))}
        </select>
      )}
      {(rule.kind === 'monthly' || rule.kind === 'yearly') && (
        <select className="select select-sm" value={rule.dayOfMonth} onChange={(e) => onChange({ ...rule, dayOfMonth: Number(e.target.value) })}>
          {Array.from({ length: 31 }, (_, i) => (
            <option key={i} value={i + 1}>{`${i + 1}日`}</option>
          ))}
        </select>
      )}
      {rule.kind === 'weekly' && (
        <select className="select select-sm" value={rule.weekday} onChange={(e) => onChange({ ...rule, weekday: Number(e.target.value) })}>
          {['日', '一', '二', '三', '四', '五', '六'].map((d, i) => (
            <option key={i} value={i}>{`周${d}`}</option>
          ))}
        </select>
      )}
      <span>时间</span>
      <select className="select select-sm" aria-label="hour" value={rule.hour} onChange={(e) => onChange({ ...rule, hour: Number(e.target.value) })}>
        {Array.from({ length: 24 }, (_, i) => (
          <option key={i} value={i}>
            {pad(i)}
          </option>
        ))}
      </select>
      <span>:</span>
      <select className="select select-sm" aria-label="minute" value={rule.minute} onChange={(e) => onChange({ ...rule, minute: Number(e.target.value) })}>
        {Array.from({ length: 60 }, (_, i) => (
          <option key={i} value={i}>
            {pad(i)}
          </option>
        ))}
      </select>
      <span className="muted">{describeRule(t, rule)}</span>
      {onRemove && (
        <button type="button" className="btn btn-sm btn-ghost" title="删除此规则" aria-label="删除此规则" onClick={onRemove}>
          ✕
        </button>
      )}
      {duplicate && <div className="task-error">该时间点规则已存在，请勿重复添加</div>}
    </div>
  );
}

/** Creates a task, or changes one, with its type, input, schedule and permission mode. */
// A form's content without the rules' generated ids, for telling whether it was changed.
const formKey = (form: TaskForm) => JSON.stringify({ ...form, scheduleRules: form.scheduleRules.map(({ id: _id, ...rule }) => rule) });

export function TaskEditor({
  mode,
  task,
  onSaved,
  onCancel,
  onDirtyChange,
}: {
  mode: 'create' | 'edit';
  task?: Task;
  onSaved: (taskId: string, name?: string) => void;
  onCancel?: () => void;
  /** Told whether the form differs from the task it edits. */
  onDirtyChange?: (dirty: boolean) => void;
}) {
  const { t } = useTranslation();
  const toast = useToast();
  const [form, setForm] = useState<TaskForm>(() => (task ? formFromTask(task) : mode === 'create' && readDraft() ? restoreDraft(readDraft()!) : defaultForm()));
  const [saving, setSaving] = useState(false);
  const [picking, setPicking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [success, setSuccess] = useState<string | null>(null);
  const [warning, setWarning] = useState<null | 'switch' | 'save'>(null);
  const kept = useRef<{ python: string; ai: string }>({ python: '', ai: '' });

  // Refilled only when another task is opened: a reload of the same task (a run ended, a schedule
  // ticked) must not wipe what the user is typing.
  const taskRef = useRef(task);
  taskRef.current = task;
  const taskId = task?.id;
  useEffect(() => {
    if (taskRef.current) setForm(formFromTask(taskRef.current));
    setError(null);
    setSuccess(null);
  }, [taskId]);
  const dirty = !!task && formKey(form) !== formKey(formFromTask(task));
  useEffect(() => {
    onDirtyChange?.(dirty);
  }, [dirty, onDirtyChange]);

  useEffect(() => {
    if (mode !== 'create' || (!form.name && !form.target)) return;
    const timer = window.setTimeout(() => {
      try {
        sessionStorage.setItem(DRAFT_KEY, JSON.stringify({ ...form, timestamp: Date.now() }));
      } catch (e) {
        console.debug('task draft not stored', e);
      }
    }, 500);
    return () => window.clearTimeout(timer);
  }, [form, mode]);

  const set = <K extends keyof TaskForm>(key: K, value: TaskForm[K]) => setForm((f) => ({ ...f, [key]: value }));
  const ai = form.type === 'ai' || form.type === 'tools';
  const duplicates = form.isScheduled && form.scheduleMode === 'fixed_time' && form.scheduleRules.some((r) => isDuplicate(r, form.scheduleRules));

  const switchType = (type: 'python' | 'ai') => {
    if (type === form.type) return;
    setForm((f) => {
      if (f.type === 'python') kept.current.python = f.target;
      else kept.current.ai = f.target;
      return { ...f, type, target: type === 'python' ? kept.current.python : kept.current.ai };
    });
  };

  const pickScript = async () => {
    setPicking(true);
    try {
      const picked = await openDialog({ multiple: false, filters: [{ name: t('tasksView.editor.pythonScripts'), extensions: ['py'] }] });
      const path = Array.isArray(picked) ? picked[0] : picked;
      if (path) set('target', path);
    } catch (e) {
      console.debug('script dialog failed', e);
    } finally {
      setPicking(false);
    }
  };

  const save = async (confirmed = false) => {
    setError(null);
    setSuccess(null);
    const invalid = validateForm(form);
    if (invalid) {
      setError(t(invalid));
      return;
    }
    if (ai && form.permissionMode === 'full_access' && !confirmed) {
      setWarning('save');
      return;
    }
    setSaving(true);
    try {
      const config = buildTaskConfig(form, task);
      if (mode === 'create') {
        const created = await tasksApi.create(config);
        toast.success(form.isScheduled ? t('tasksView.editor.createdScheduled') : t('tasksView.editor.createdManual'));
        sessionStorage.removeItem(DRAFT_KEY);
        setForm(defaultForm());
        onSaved(created.id, created.name);
      } else if (task) {
        await tasksApi.update(task.id, config);
        setSuccess(t('tasksView.editor.updated'));
        toast.success(t('tasksView.editor.updated'));
        onSaved(task.id);
      }
    } catch (e) {
      setError(errorText(e) || (mode === 'create' ? t('tasksView.editor.createFailed') : t('tasksView.editor.updateFailed')));
    } finally {
      setSaving(false);
    }
  };

  const cancel = () => {
    if (mode === 'create') sessionStorage.removeItem(DRAFT_KEY);
    onCancel?.();
  };

  const scriptFile = form.type === 'python' && form.target ? form.target.split('/').pop() : null;

  return (
    <div className="task-editor" data-testid="task-editor">
      <header className="task-header">
        <span className="task-badge">{mode === 'create' ? t('tasksView.editor.newBadge') : t('tasksView.editor.editBadge')}</span>
        <h2>{mode === 'create' ? t('tasksView.editor.createTitle') : t('tasksView.editor.editTitle')}</h2>
        <p className="muted">{mode === 'create' ? t('tasksView.editor.createDescription') : t('tasksView.editor.editDescription')}</p>
      </header>
      <div className="task-editor-body">
        <div className="task-editor-main">
          <fieldset className="task-field">
            <legend>{t('tasksView.editor.taskType')}</legend>
            <div className="task-choices">
              <button type="button" className={`task-choice ${form.type === 'python' ? 'on' : ''}`} data-testid="type-python" onClick={() => switchType('python')}>
                <strong>{t('tasksView.editor.python')}</strong>
                <span className="muted">{t('tasksView.editor.pythonHint')}</span>
              </button>
              <button type="button" className={`task-choice ${ai ? 'on' : ''}`} data-testid="type-ai" onClick={() => switchType('ai')}>
                <strong>{t('tasksView.editor.ai')}</strong>
                <span className="muted">{t('tasksView.editor.aiHint')}</span>
              </button>
            </div>
          </fieldset>
          <fieldset className="task-field">
            <legend>{t('tasksView.editor.executionMode')}</legend>
            <div className="task-choices">
              <button type="button" className={`task-choice ${!form.isScheduled ? 'on' : ''}`} data-testid="mode-manual" onClick={() => set('isScheduled', false)}>
                <strong>{t('tasksView.editor.manual')}</strong>
                <span className="muted">{t('tasksView.editor.manualHint')}</span>
              </button>
              <button type="button" className={`task-choice ${form.isScheduled ? 'on' : ''}`} data-testid="mode-scheduled" onClick={() => set('isScheduled', true)}>
                <strong>{t('tasksView.editor.scheduled')}</strong>
                <span className="muted">{t('tasksView.editor.scheduledHint')}</span>
              </button>
            </div>
          </fieldset>
          {ai ? (
            <label className="task-field">
              <span>{t('tasksView.editor.aiDescription')}</span>
              <textarea
                className="input"
                rows={6}
                data-testid="task-description"
                placeholder={t('tasksView.editor.aiPlaceholder')}
                value={form.target}
                onChange={(e) => set('target', e.target.value)}
              />
            </label>
          ) : (
            <div className="task-field">
              <span>{t('tasksView.editor.pickScript')}</span>
              <button type="button" className="btn" disabled={picking} onClick={() => void pickScript()}>
                {picking ? t('tasksView.editor.selecting') : t('tasksView.editor.selectScript')}
              </button>
              <input className="input" data-testid="task-script" value={form.target} onChange={(e) => set('target', e.target.value)} />
              {form.target && (
                <span className="muted">
                  {t('tasksView.editor.fullPath')} {form.target}
                </span>
              )}
            </div>
          )}
          <label className="task-field">
            <span>{t('tasksView.editor.name')}</span>
            <input className="input" data-testid="task-name" placeholder={t('tasksView.editor.namePlaceholder')} value={form.name} onChange={(e) => set('name', e.target.value)} />
          </label>
          <label className="task-field">
            <span>{t('tasksView.editor.note')}</span>
            <textarea className="input" rows={3} placeholder={t('tasksView.editor.notePlaceholder')} value={form.userDescription} onChange={(e) => set('userDescription', e.target.value)} />
          </label>
          {ai && (
            <fieldset className="task-field" data-testid="task-permission">
              <legend>{t('tasksView.editor.permission')}</legend>
              <div className="task-choices">
                <button
                  type="button"
                  className={`task-choice ${form.permissionMode === 'workspace_full_access' ? 'on' : ''}`}
                  onClick={() => set('permissionMode', 'workspace_full_access')}
                >
                  <strong>{t('tasksView.editor.loose')}</strong>
                  <span className="muted">{t('tasksView.editor.looseHint')}</span>
                </button>
                <button
                  type="button"
                  className={`task-choice task-choice-danger ${form.permissionMode === 'full_access' ? 'on' : ''}`}
                  data-testid="permission-full"
                  onClick={() => form.permissionMode !== 'full_access' && setWarning('switch')}
                >
                  <strong>{t('tasksView.editor.full')}</strong>
                  <span className="muted">{t('tasksView.editor.fullHint')}</span>
                </button>
              </div>
            </fieldset>
          )}
          {form.isScheduled && (
            <fieldset className="task-field">
              <legend>{t('tasksView.editor.scheduleMode')}</legend>
              <div className="task-choices">
                <button type="button" className={`task-choice ${form.scheduleMode === 'interval' ? 'on' : ''}`} onClick={() => set('scheduleMode', 'interval')}>
                  <strong>{t('tasksView.editor.fixedInterval')}</strong>
                  <span className="muted">{t('tasksView.editor.fixedIntervalHint')}</span>
                </button>
                <button type="button" className={`task-choice ${form.scheduleMode === 'fixed_time' ? 'on' : ''}`} data-testid="schedule-fixed" onClick={() => set('scheduleMode', 'fixed_time')}>
                  <strong>{t('tasksView.editor.fixedTime')}</strong>
                  <span className="muted">{t('tasksView.editor.fixedTimeHint')}</span>
                </button>
              </div>
              {form.scheduleMode === 'interval' ? (
                <div className="task-interval">
                  <span>{t('tasksView.editor.executionInterval')}</span>
                  <input
                    className="input input-sm"
                    type="number"
                    min={1}
                    data-testid="task-interval"
                    value={form.intervalValue}
                    onChange={(e) => set('intervalValue', Math.max(1, Number.parseInt(e.target.value, 10) || 1))}
                  />
                  <select className="select select-sm" data-testid="task-interval-unit" value={form.intervalUnit} onChange={(e) => set('intervalUnit', e.target.value as TaskForm['intervalUnit'])}>
                    {(['minutes', 'hours', 'days'] as const).map((u) => (
                      <option key={u} value={u}>
                        {t(`tasksView.editor.unit.${u}`)}
                      </option>
                    ))}
                  </select>
                  <div className="muted">
                    {t('tasksView.editor.intervalHint', { value: form.intervalValue, unit: t(`tasksView.editor.unit.${form.intervalUnit}`) })}
                  </div>
                </div>
              ) : (
                <div className="task-rules">
                  <span>{t('tasksView.editor.scheduleRules')}</span>
                  {form.scheduleRules.map((rule, index) => (
                    <RuleRow
                      key={rule.id}
                      rule={rule}
                      rules={form.scheduleRules}
                      onChange={(next) => set('scheduleRules', form.scheduleRules.map((r, i) => (i === index ? next : r)))}
                      onRemove={form.scheduleRules.length >= 2 ? () => set('scheduleRules', form.scheduleRules.filter((_, i) => i !== index)) : undefined}
                    />
                  ))}
                  {form.scheduleRules.length < MAX_RULES ? (
                    <button type="button" className="btn btn-sm" data-testid="add-rule" onClick={() => set('scheduleRules', [...form.scheduleRules, nextRule(form.scheduleRules)])}>
                      {t('tasksView.editor.addRule')}
                    </button>
                  ) : (
                    <div className="muted">{t('tasksView.editor.maxRules')}</div>
                  )}
                  <div className="muted" data-testid="rule-preview">
                    {t('tasksView.editor.preview')} {form.scheduleRules.map((r) => describeRule(t, r)).join('、')}
                  </div>
                </div>
              )}
            </fieldset>
          )}
          {error && <div className="task-error" data-testid="task-editor-error">{error}</div>}
          {success && <div className="task-success">{success}</div>}
          <div className="dialog-actions">
            <button type="button" className="btn" onClick={cancel}>
              {mode === 'create' ? t('tasksView.editor.cancel') : t('tasksView.editor.cancelEdit')}
            </button>
            <button type="button" className="btn btn-primary" data-testid="task-save" disabled={saving || duplicates} onClick={() => void save()}>
              {mode === 'create'
                ? saving
                  ? t('tasksView.editor.creating')
                  : t('tasksView.editor.create')
                : saving
                  ? t('tasksView.editor.saving')
                  : t('tasksView.editor.save')}
            </button>
          </div>
        </div>
        <aside className="task-editor-side">
          <h4>{t('tasksView.editor.shape')}</h4>
          <dl className="task-dl">
            <dt>{t('tasksView.editor.taskType')}</dt>
            <dd>{ai ? t('tasksView.editor.ai') : t('tasksView.editor.python')}</dd>
            <dt>{t('tasksView.editor.executionMode')}</dt>
            <dd>{form.isScheduled ? t('tasksView.editor.scheduled') : t('tasksView.editor.manual')}</dd>
            {ai && (
              <>
                <dt>{t('tasksView.editor.permission')}</dt>
                <dd className={form.permissionMode === 'full_access' ? 'tone-danger' : ''} data-testid="shape-permission">
                  {form.permissionMode === 'full_access' ? `⚠️ ${t('tasksView.editor.full')}` : t('tasksView.editor.loose')}
                </dd>
              </>
            )}
            {!ai && (
              <>
                <dt>{t('tasksView.editor.scriptFile')}</dt>
                <dd>{scriptFile ?? t('tasksView.editor.noScript')}</dd>
              </>
            )}
          </dl>
          <h4>{t('tasksView.editor.instructions')}</h4>
          <ul className="muted">
            {ai ? (
              <>
                <li>{t('tasksView.editor.aiInstr1')}</li>
                <li>{t('tasksView.editor.aiInstr2')}</li>
                <li>{t('tasksView.editor.aiInstr3')}</li>
              </>
            ) : (
              <>
                <li>{t('tasksView.editor.pythonInstr1')}</li>
                <li>{t('tasksView.editor.pythonInstr2')}</li>
              </>
            )}
            <li>{t('tasksView.editor.modeInstr')}</li>
          </ul>
        </aside>
      </div>
      {warning && (
        <Modal title={t('tasksView.editor.fullTitle')} onClose={() => setWarning(null)} closeLabel={t('common.close')}>
          <div data-testid="full-access-warning">
            <p>{t('tasksView.editor.fullIntro')}</p>
            <ul>
              <li>{t('tasksView.editor.fullItem1')}</li>
              <li>{t('tasksView.editor.fullItem2')}</li>
              <li>{t('tasksView.editor.fullItem3')}</li>
            </ul>
            <p>{t('tasksView.editor.fullQuestion')}</p>
            <div className="dialog-actions">
              <button type="button" className="btn" onClick={() => setWarning(null)}>
                {t('tasksView.editor.cancel')}
              </button>
              <button
                type="button"
                className="btn btn-danger"
                data-testid="full-access-continue"
                onClick={() => {
                  const was = warning;
                  setWarning(null);
                  if (was === 'switch') set('permissionMode', 'full_access');
                  else void save(true);
                }}
              >
                {t('tasksView.editor.continue')}
              </button>
            </div>
          </div>
        </Modal>
      )}
    </div>
  );
}

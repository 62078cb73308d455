import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Modal } from '../app/Modal';
import { useToast } from '../app/services';
import { errorText } from '../native/bridge';
import { RuleRow } from '../tasks/TaskEditor';
import { tasksApi } from '../tasks/tasksApi';
import { MAX_RULES, defaultRule, isDuplicate, type IntervalUnit, type Task } from '../tasks/tasksModel';
import { intervalChoices, promptToolConfig, promptToolForm, unitStartValue, validatePromptTool, type PromptToolForm } from './promptToolEdit';

type Schedule = 'immediate' | 'interval' | 'fixed_time';

/** "Edit Tool": a prompt tool's name, texts, schedule, permission mode and platform tags. */
export function PromptToolEditDialog({ task, onClose, onSaved }: { task: Task; onClose: () => void; onSaved: () => void }) {
  const { t } = useTranslation();
  const toast = useToast();
  const [form, setForm] = useState<PromptToolForm>(() => promptToolForm(task));
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const set = <K extends keyof PromptToolForm>(key: K, value: PromptToolForm[K]) => setForm((f) => ({ ...f, [key]: value }));
  const schedule: Schedule = !form.isScheduled ? 'immediate' : form.scheduleMode;
  const chooseSchedule = (next: Schedule) =>
    setForm((f) => (next === 'immediate' ? { ...f, isScheduled: false } : { ...f, isScheduled: true, scheduleMode: next }));
  const fixed = schedule === 'fixed_time';
  const duplicates = fixed && form.scheduleRules.some((r) => isDuplicate(r, form.scheduleRules));
  const lines = Math.min(15, Math.max(3, form.target.split('\n').length));

  const save = async () => {
    setError(null);
    const invalid = validatePromptTool(form);
    if (invalid) {
      setError(t(invalid));
      return;
    }
    setSaving(true);
    try {
      await tasksApi.update(task.id, promptToolConfig(form, task));
      toast.success(t('plaza.promptTool.edit.saved'));
      onSaved();
    } catch (e) {
      const text = errorText(e) || t('plaza.promptTool.edit.saveFailed');
      setError(text);
      toast.error(text);
    } finally {
      setSaving(false);
    }
  };

  const choice = (value: Schedule, label: string, hint: string) => (
    <button type="button" className={`task-choice ${schedule === value ? 'on' : ''}`} data-testid={`edit-schedule-${value}`} onClick={() => chooseSchedule(value)}>
      <strong>{label}</strong>
      <span className="muted">{hint}</span>
    </button>
  );

  return (
    <Modal title={t('plaza.promptTool.edit.title')} onClose={onClose} width={720} closeLabel={t('common.close')}>
      <div className="task-dialog" data-testid="prompt-tool-edit">
        <label className="task-field">
          <span>{t('plaza.promptTool.edit.name')}</span>
          <input className="input" data-testid="edit-name" value={form.name} onChange={(e) => set('name', e.target.value)} />
        </label>
        <label className="task-field">
          <span>{t('plaza.promptTool.edit.userDescription')}</span>
          <textarea className="input" rows={3} data-testid="edit-user-description" value={form.userDescription} onChange={(e) => set('userDescription', e.target.value)} />
        </label>
        <label className="task-field">
          <span>{t('plaza.promptTool.edit.prompt')}</span>
          <textarea className="input" rows={lines} data-testid="edit-prompt" value={form.target} onChange={(e) => set('target', e.target.value)} />
          <span className="muted">{t('plaza.promptTool.edit.promptHint')}</span>
        </label>
        <fieldset className="task-field">
          <legend>{t('plaza.promptTool.edit.schedule')}</legend>
          <div className="task-choices">
            {choice('immediate', t('plaza.promptTool.edit.immediate'), t('plaza.promptTool.edit.immediateHint'))}
            {choice('interval', t('plaza.promptTool.edit.interval'), t('plaza.promptTool.edit.intervalHint'))}
            {choice('fixed_time', t('plaza.promptTool.edit.fixedTime'), t('plaza.promptTool.edit.fixedTimeHint'))}
          </div>
          {schedule === 'interval' && (
            <div className="plaza-interval-row">
              <span>{t('plaza.promptTool.edit.cycle')}</span>
              <span>{t('plaza.promptTool.edit.every')}</span>
              <select className="select select-sm" data-testid="edit-interval-value" value={form.intervalValue} onChange={(e) => set('intervalValue', Number(e.target.value))}>
                {intervalChoices(form.intervalUnit, form.intervalValue).map((v) => (
                  <option key={v} value={v}>
                    {v}
                  </option>
                ))}
              </select>
              <select
                className="select select-sm"
                data-testid="edit-interval-unit"
                value={form.intervalUnit}
                onChange={(e) => {
                  const unit = e.target.value as IntervalUnit;
                  setForm((f) => ({ ...f, intervalUnit: unit, intervalValue: unitStartValue(unit) }));
                }}
              >
                {(['minutes', 'hours', 'days'] as const).map((u) => (
                  <option key={u} value={u}>
                    {t(`plaza.promptTool.edit.units.${u}`)}
                  </option>
                ))}
              </select>
              <span className="muted">{t('plaza.promptTool.edit.onceEach')}</span>
            </div>
          )}
          {fixed && (
            <div className="task-rules">
              {form.scheduleRules.map((rule, i) => (
                <RuleRow
                  key={rule.id}
                  rule={rule}
                  rules={form.scheduleRules}
                  onChange={(next) => set('scheduleRules', form.scheduleRules.map((r, j) => (j === i ? next : r)))}
                  onRemove={() => {
                    const rest = form.scheduleRules.filter((_, j) => j !== i);
                    set('scheduleRules', rest.length > 0 ? rest : [defaultRule()]);
                  }}
                />
              ))}
              {form.scheduleRules.length < MAX_RULES && (
                <button type="button" className="btn btn-sm" data-testid="edit-add-rule" onClick={() => set('scheduleRules', [...form.scheduleRules, defaultRule()])}>
                  {t('plaza.promptTool.edit.addTime')}
                </button>
              )}
            </div>
          )}
        </fieldset>
        <fieldset className="task-field">
          <legend>{t('plaza.promptTool.edit.permission')}</legend>
          <div className="task-choices">
            {(['workspace_full_access', 'full_access'] as const).map((mode) => (
              <button key={mode} type="button" className={`task-choice ${form.permissionMode === mode ? 'on' : ''}`} onClick={() => set('permissionMode', mode)}>
                <strong>{t(mode === 'full_access' ? 'plaza.promptTool.edit.full' : 'plaza.promptTool.edit.loose')}</strong>
              </button>
            ))}
          </div>
        </fieldset>
        <label className="task-field">
          <span>{t('plaza.promptTool.edit.tags')}</span>
          <input
            className="input"
            data-testid="edit-tags"
            placeholder={t('plaza.promptTool.edit.tagsPlaceholder')}
            value={form.platformTags}
            onChange={(e) => set('platformTags', e.target.value)}
          />
          <span className="muted">{t('plaza.promptTool.edit.tagsHint')}</span>
        </label>
        {error && (
          <div className="task-error" role="alert">
            {error}
          </div>
        )}
        <div className="dialog-actions">
          <button type="button" className="btn" onClick={onClose}>
            {t('plaza.sync.cancel')}
          </button>
          <button type="button" className="btn primary" data-testid="edit-save" disabled={saving || duplicates} onClick={() => void save()}>
            {saving ? t('plaza.promptTool.edit.saving') : t('plaza.promptTool.edit.save')}
          </button>
        </div>
      </div>
    </Modal>
  );
}

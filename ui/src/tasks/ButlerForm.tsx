import { useEffect, useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useToast } from '../app/services';
import { errorText } from '../native/bridge';
import {
  BUTLER_PLATFORM_KEYS,
  INTERVAL_PRESETS,
  accountChoices,
  buildButlerTargets,
  butlerTaskConfig,
  canSubmitButler,
  emptyButlerForm,
  formFromButler,
  intervalInRange,
  type ButlerAccounts,
  type ButlerFormState,
} from './butlerModel';
import { tasksApi } from './tasksApi';
import { BUTLER_PLATFORMS, type ButlerConfig } from './tasksModel';

const DRAFT_KEY = 'butler_form_draft';

export function platformLabel(key: string, language: string): string {
  const p = BUTLER_PLATFORMS[key];
  return p ? (language === 'en-US' ? p.en : p.zh) : key;
}

function readDraft(editTaskId?: string): ButlerFormState | null {
  try {
    const draft = JSON.parse(sessionStorage.getItem(DRAFT_KEY) ?? 'null');
    if (!draft || (draft.editTaskId ?? undefined) !== editTaskId) return null;
    return {
      butlerName: draft.butlerName ?? '',
      prompt: draft.prompt ?? '',
      intervalMinutes: Number(draft.intervalMinutes) || 60,
      selectedPlatforms: draft.selectedPlatforms ?? [],
      selectedAccountIds: draft.selectedAccountIds ?? {},
    };
  } catch {
    return null;
  }
}

/** Creates a publishing butler, or changes one: name, prompt, interval, platforms and accounts. */
export function ButlerForm({
  editTaskId,
  initial,
  accounts,
  onSaved,
  onManageAccounts,
  onBack,
  backLabel,
}: {
  editTaskId?: string;
  initial?: { name: string; config: ButlerConfig };
  accounts: ButlerAccounts;
  onSaved: (taskId: string, name: string) => void;
  onManageAccounts?: () => void;
  onBack?: () => void;
  backLabel?: string;
}) {
  const { t, i18n } = useTranslation();
  const toast = useToast();
  const [form, setForm] = useState<ButlerFormState>(
    () => readDraft(editTaskId) ?? (initial ? formFromButler(initial.name, initial.config) : emptyButlerForm()),
  );
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const choicesOf = useMemo(() => (platform: string) => accountChoices(platform, accounts, initial?.config), [accounts, initial]);

  useEffect(() => {
    const timer = window.setTimeout(() => {
      try {
        if (!form.butlerName && !form.prompt && form.selectedPlatforms.length === 0) sessionStorage.removeItem(DRAFT_KEY);
        else sessionStorage.setItem(DRAFT_KEY, JSON.stringify({ editTaskId, ...form, timestamp: Date.now() }));
      } catch (e) {
        console.debug('butler draft not stored', e);
      }
    }, 500);
    return () => window.clearTimeout(timer);
  }, [form, editTaskId]);

  const set = <K extends keyof ButlerFormState>(key: K, value: ButlerFormState[K]) => setForm((f) => ({ ...f, [key]: value }));
  const togglePlatform = (platform: string) =>
    setForm((f) => {
      if (f.selectedPlatforms.includes(platform)) {
        const ids = { ...f.selectedAccountIds };
        delete ids[platform];
        return { ...f, selectedPlatforms: f.selectedPlatforms.filter((p) => p !== platform), selectedAccountIds: ids };
      }
      return { ...f, selectedPlatforms: [...f.selectedPlatforms, platform] };
    });
  const toggleAccount = (platform: string, id: string) =>
    setForm((f) => {
      const current = f.selectedAccountIds[platform] ?? [];
      const next = current.includes(id) ? current.filter((x) => x !== id) : [...current, id];
      return { ...f, selectedAccountIds: { ...f.selectedAccountIds, [platform]: next } };
    });

  const save = async () => {
    if (!intervalInRange(form.intervalMinutes)) {
      toast.error(t('tasksView.butler.intervalRange'));
      return;
    }
    setSaving(true);
    setError(null);
    const config: ButlerConfig = { prompt: form.prompt.trim(), targets: buildButlerTargets(form, choicesOf), intervalMinutes: form.intervalMinutes };
    const taskConfig = butlerTaskConfig(form.butlerName, config, i18n.language);
    try {
      if (editTaskId) {
        await tasksApi.update(editTaskId, taskConfig);
        sessionStorage.removeItem(DRAFT_KEY);
        toast.success(t('tasksView.butler.updated'));
        onSaved(editTaskId, form.butlerName.trim());
      } else {
        const created = await tasksApi.create(taskConfig);
        sessionStorage.removeItem(DRAFT_KEY);
        toast.success(t('tasksView.butler.created'));
        onSaved(created.id, form.butlerName.trim());
      }
    } catch (e) {
      const text = errorText(e) || t('tasksView.butler.saveFailed');
      setError(text);
      toast.error(text);
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="task-editor butler-form" data-testid="butler-form">
      {onBack && (
        <button type="button" className="link-btn" data-testid="butler-back" onClick={onBack}>
          {backLabel ?? t('tasksView.butler.back')}
        </button>
      )}
      <label className="task-field">
        <span>{t('tasksView.butler.name')}</span>
        <input className="input" data-testid="butler-name" placeholder={t('tasksView.butler.namePlaceholder')} value={form.butlerName} onChange={(e) => set('butlerName', e.target.value)} />
      </label>
      <label className="task-field">
        <span>{t('tasksView.butler.prompt')}</span>
        <span className="muted">{t('tasksView.butler.promptHint')}</span>
        <textarea
          className="input"
          rows={7}
          data-testid="butler-prompt"
          placeholder={t('tasksView.butler.promptPlaceholder')}
          value={form.prompt}
          onChange={(e) => {
            // Grows with its content beyond the seven rows it starts with.
            const area = e.target;
            area.style.height = 'auto';
            area.style.height = `${Math.max(area.scrollHeight, area.clientHeight)}px`;
            set('prompt', area.value);
          }}
        />
      </label>
      <div className="task-field">
        <span>{t('tasksView.butler.interval')}</span>
        <div className="task-interval">
          <input
            className="input input-sm"
            type="number"
            min={30}
            max={1440}
            data-testid="butler-interval"
            value={form.intervalMinutes}
            onChange={(e) => set('intervalMinutes', Number.parseInt(e.target.value, 10) || 0)}
          />
          <span className="muted">{t('tasksView.butler.intervalUnit')}</span>
          {INTERVAL_PRESETS.map((m) => (
            <button key={m} type="button" className={`btn btn-sm ${form.intervalMinutes === m ? 'btn-primary' : ''}`} onClick={() => set('intervalMinutes', m)}>
              {m < 60 ? `${m}m` : `${m / 60}h`}
            </button>
          ))}
        </div>
        {form.intervalMinutes < 30 && <div className="task-warning">{t('tasksView.butler.intervalTooShort')}</div>}
      </div>
      <div className="task-field">
        <span>{t('tasksView.butler.platforms')}</span>
        <div className="task-row-meta">
          {BUTLER_PLATFORM_KEYS.map((p) => (
            <button
              key={p}
              type="button"
              className={`btn btn-sm ${form.selectedPlatforms.includes(p) ? 'btn-primary' : ''}`}
              data-testid={`butler-platform-${p}`}
              aria-pressed={form.selectedPlatforms.includes(p)}
              onClick={() => togglePlatform(p)}
            >
              {platformLabel(p, i18n.language)}
            </button>
          ))}
        </div>
      </div>
      {form.selectedPlatforms.map((platform) => {
        const choices = choicesOf(platform);
        const selected = form.selectedAccountIds[platform] ?? [];
        const name = platformLabel(platform, i18n.language);
        const staleChosen = choices.some((c) => c.stale && selected.includes(c.accountId));
        return (
          <div key={platform} className="task-card" data-testid={`butler-accounts-${platform}`}>
            <div className="task-card-head">
              <h3>{t('tasksView.butler.accountHeading', { platform: name })}</h3>
              <span className="muted">{t('tasksView.butler.selectedCount', { selected: selected.length, total: choices.length })}</span>
            </div>
            {choices.length === 0 ? (
              <div className="muted">
                {t('tasksView.butler.noAccounts', { platform: name })}{' '}
                {onManageAccounts && (
                  <button type="button" className="btn btn-sm btn-ghost" onClick={onManageAccounts}>
                    {t('tasksView.butler.manage')}
                  </button>
                )}
              </div>
            ) : (
              choices.map((c) => (
                <label key={c.accountId} className={`butler-account ${c.stale ? 'muted' : ''}`}>
                  <input type="checkbox" checked={selected.includes(c.accountId)} onChange={() => toggleAccount(platform, c.accountId)} />
                  {c.displayName && c.displayName !== c.screenName && <span>{c.displayName}</span>}
                  <span>@{c.screenName}</span>
                  {c.stale && <span className="task-badge tone-danger">{t('tasksView.butler.stale')}</span>}
                </label>
              ))
            )}
            {staleChosen && <div className="task-warning">{t('tasksView.butler.staleSelected')}</div>}
          </div>
        );
      })}
      {error && <div className="task-error">{error}</div>}
      <div className="dialog-actions">
        <button type="button" className="btn btn-primary" data-testid="butler-save" disabled={saving || !canSubmitButler(form)} onClick={() => void save()}>
          {saving ? t('tasksView.butler.saving') : editTaskId ? t('tasksView.butler.saveChanges') : t('tasksView.butler.enable')}
        </button>
      </div>
    </div>
  );
}

import { useState } from 'react';
import { userError } from '../lib/userError';
import { useTranslation } from 'react-i18next';
import { TitleBar } from '../frame/TitleBar';
import {
  newCustomId,
  planConnectionTest,
  PROVIDER_PRESETS,
  setupToConfig,
  testFailureText,
  validateSetup,
  type SetupForm,
} from '../lib/aiConfig';
import { commands, type EffortLevel } from '../native/commands';

type TestResult = { ok: true; ms: number } | { ok: false; text: string } | null;

/** Shown until an AI provider is configured. */
export function AiSetupScreen({ onConfigured }: { onConfigured: () => void }) {
  const { t } = useTranslation();
  const [presetId, setPresetId] = useState(PROVIDER_PRESETS[0].id);
  const preset = PROVIDER_PRESETS.find((p) => p.id === presetId) ?? PROVIDER_PRESETS[0];
  const [form, setForm] = useState<SetupForm>({
    name: preset.label,
    baseUrl: preset.baseUrl,
    model: preset.model,
    apiKey: '',
    protocol: preset.protocol,
    effort: 'medium',
  });
  const [showKey, setShowKey] = useState(false);
  const [testing, setTesting] = useState(false);
  const [saving, setSaving] = useState(false);
  const [test, setTest] = useState<TestResult>(null);
  const [error, setError] = useState<string | null>(null);

  // Editing the fields clears the last validation message.
  const update = (patch: Partial<SetupForm>) => {
    setForm((f) => ({ ...f, ...patch }));
    setError(null);
  };

  const choosePreset = (id: string) => {
    const p = PROVIDER_PRESETS.find((x) => x.id === id) ?? PROVIDER_PRESETS[0];
    setPresetId(p.id);
    setForm((f) => ({ ...f, name: p.label, baseUrl: p.baseUrl, model: p.model, protocol: p.protocol }));
    setTest(null);
    setError(null);
  };

  const runTest = async () => {
    setError(null);
    setTest(null);
    const invalid = validateSetup(form, false);
    if (invalid) {
      setError(t(invalid));
      return;
    }
    const plan = planConnectionTest(form);
    if (plan.kind === 'mismatch') {
      setTest({ ok: false, text: t(plan.key) });
      return;
    }
    setTesting(true);
    const started = performance.now();
    try {
      const response = await fetch(plan.request.url, {
        method: 'POST',
        headers: plan.request.headers,
        body: JSON.stringify(plan.request.body),
      });
      const ms = Math.round(performance.now() - started);
      if (response.ok) setTest({ ok: true, ms });
      else {
        let body: unknown = null;
        try {
          body = await response.json();
        } catch {
          /* not JSON */
        }
        setTest({ ok: false, text: testFailureText(response.status, body) });
      }
    } catch (e) {
      setTest({ ok: false, text: userError(e, t('aiSetup.networkFailed', '网络连接失败')) });
    } finally {
      setTesting(false);
    }
  };

  const save = async () => {
    setError(null);
    const invalid = validateSetup(form, true);
    if (invalid) {
      setError(t(invalid));
      return;
    }
    setSaving(true);
    try {
      await commands.saveAiConfig(setupToConfig(form, newCustomId()));
      onConfigured();
    } catch (e) {
      setError(t('aiSetup.saveFailed', '保存失败：') + userError(e));
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="app-frame">
      <TitleBar inert />
      <div className="setup-scroll">
        <form
          className="card setup-card"
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          <div className="setup-head">
            <div className="brand-mark" aria-hidden="true" />
            <div>
              <h1>{t('aiSetup.title', '配置 AI 服务')}</h1>
              <p className="muted">{t('aiSetup.description', '')}</p>
            </div>
          </div>
          <label className="field">
            <span className="field-label">{t('aiSetup.provider', '服务商')}</span>
            <select className="select" value={presetId} onChange={(e) => choosePreset(e.target.value)} name="provider">
              {PROVIDER_PRESETS.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.label}
                </option>
              ))}
            </select>
          </label>
          <div className="field-grid">
            <label className="field">
              <span className="field-label">{t('aiSetup.name', '名称')}</span>
              <input className="input" name="name" value={form.name} onChange={(e) => update({ name: e.target.value })} />
            </label>
            <label className="field">
              <span className="field-label">{t('aiSetup.model', '模型')}</span>
              <input className="input" name="model" value={form.model} onChange={(e) => update({ model: e.target.value })} />
            </label>
          </div>
          <label className="field">
            <span className="field-label">{t('aiSetup.baseUrl', 'Base URL')}</span>
            <input className="input mono" name="baseUrl" value={form.baseUrl} onChange={(e) => update({ baseUrl: e.target.value })} />
          </label>
          <label className="field">
            <span className="field-label">{t('aiSetup.effort', '思考深度')}</span>
            <select className="select" name="effort" value={form.effort} onChange={(e) => update({ effort: e.target.value as EffortLevel })}>
              <option value="low">{t('aiSetup.effortLow', 'low · 快速')}</option>
              <option value="medium">{t('aiSetup.effortMedium', 'medium · 均衡')}</option>
              <option value="high">{t('aiSetup.effortHigh', 'high · 深度')}</option>
            </select>
          </label>
          <label className="field">
            <span className="field-label">{t('aiSetup.apiKey', 'API Key')}</span>
            <div className="input-group">
              <input
                className="input mono"
                name="apiKey"
                type={showKey ? 'text' : 'password'}
                autoComplete="off"
                value={form.apiKey}
                onChange={(e) => update({ apiKey: e.target.value })}
              />
              <button type="button" className="btn btn-ghost" onClick={() => setShowKey((v) => !v)}>
                {showKey ? t('aiSetup.hide', '隐藏') : t('aiSetup.show', '显示')}
              </button>
            </div>
          </label>
          {test && (
            <div className={`notice ${test.ok ? 'notice-success' : 'notice-error'}`} role="status">
              {test.ok ? `${t('aiSetup.testSuccess', '连接成功')} · ${test.ms}ms` : test.text}
            </div>
          )}
          {error && (
            <div className="notice notice-error" role="alert">
              {error}
            </div>
          )}
          <div className="setup-actions">
            <button type="button" className="btn" disabled={testing || saving} onClick={() => void runTest()}>
              {testing ? t('aiSetup.testing', '测试中...') : t('aiSetup.test', '测试连接')}
            </button>
            <button type="submit" className="btn btn-primary" disabled={saving}>
              {saving ? t('aiSetup.saving', '保存中...') : t('aiSetup.save', '保存并继续')}
            </button>
          </div>
        </form>
      </div>
    </div>
  );
}

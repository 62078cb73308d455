import { useEffect, useRef, useState } from 'react';
import { userError } from '../lib/userError';
import { useTranslation } from 'react-i18next';
import { useToast } from '../app/services';
import { currentLanguage, i18n, setLanguage } from '../i18n';
import { preferencesFromWire, preferencesToWire } from '../lib/preferences';
import { applyTheme } from '../lib/theme';
import { emit } from '../native/bridge';
import { commands, type Preferences, type Theme } from '../native/commands';

export function PreferencesPage({ storedTheme }: { storedTheme: () => Theme }) {
  const { t } = useTranslation();
  const toast = useToast();
  const [form, setForm] = useState<Preferences>({
    language: currentLanguage(),
    theme: storedTheme(),
    showHiddenFiles: false,
    closeWindowBehavior: 'ask',
    showGuideAssistant: true,
  });
  const [startup, setStartup] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const saved = useRef<Theme>(storedTheme());

  useEffect(() => {
    commands
      .getPreferences()
      .then((wire) => {
        const prefs = preferencesFromWire(wire, currentLanguage());
        setForm(prefs);
        setStartup(wire.startup ?? null);
        saved.current = prefs.theme;
        applyTheme(prefs.theme);
      })
      .catch((e) => setError(userError(e, t('settings.preferences.readFailed', '读取设置失败'))));
    // Leaving without saving restores the stored theme.
    return () => applyTheme(saved.current);
  }, [t]);

  const update = (patch: Partial<Preferences>) => setForm((f) => ({ ...f, ...patch }));

  const save = async () => {
    setSaving(true);
    setError(null);
    try {
      let storedStartup = startup;
      try {
        storedStartup = (await commands.getPreferences()).startup ?? storedStartup;
      } catch {
        /* keep what was read on entry */
      }
      await commands.savePreferences(preferencesToWire(form, storedStartup));
      saved.current = form.theme;
      await emit('settings-changed', null).catch((e) => console.warn('Failed to emit settings-changed:', e));
      setLanguage(form.language);
      toast.success(i18n.getFixedT(form.language)('settings.preferences.saved', '设置已保存'));
    } catch (e) {
      setError(userError(e, t('settings.preferences.saveFailed', '保存设置失败')));
    } finally {
      setSaving(false);
    }
  };

  const themes: { value: Theme; label: string }[] = [
    { value: 'light', label: t('settings.preferences.themeLight', '浅色') },
    { value: 'dark', label: t('settings.preferences.themeDark', '深色') },
    { value: 'system', label: t('settings.preferences.themeSystem', '跟随系统') },
  ];

  return (
    <div className="page">
      <h2 className="page-title">{t('settings.sections.preferences', '系统偏好')}</h2>
      {error && (
        <div className="notice notice-error" role="alert">
          {error}
        </div>
      )}
      <div className="form-row">
        <label className="form-label" htmlFor="pref-language">
          {t('settings.preferences.language', '语言')}
        </label>
        <select id="pref-language" className="select" value={form.language} onChange={(e) => update({ language: e.target.value as Preferences['language'] })}>
          <option value="zh-CN">中文</option>
          <option value="en-US">English</option>
        </select>
      </div>
      <div className="form-row">
        <div className="form-label">{t('settings.preferences.theme', '主题')}</div>
        <div className="theme-cards" role="radiogroup">
          {themes.map((th) => (
            <button
              key={th.value}
              role="radio"
              aria-checked={form.theme === th.value}
              data-theme-choice={th.value}
              className={`theme-card ${form.theme === th.value ? 'selected' : ''}`}
              onClick={() => {
                update({ theme: th.value });
                applyTheme(th.value);
              }}
            >
              <span className={`theme-swatch swatch-${th.value}`} />
              <span>{th.label}</span>
            </button>
          ))}
        </div>
      </div>
      <div className="form-row">
        <div className="form-label">{t('settings.preferences.closeBehavior', '关闭窗口行为')}</div>
        <div className="form-hint">{t('settings.preferences.closeBehaviorHint', '')}</div>
        <div className="radio-list">
          {(
            [
              ['quit', t('settings.preferences.closeQuit', '退出应用')],
              ['tray', t('settings.preferences.closeTray', '最小化到托盘')],
              ['ask', t('settings.preferences.closeAsk', '每次询问')],
            ] as const
          ).map(([value, label]) => (
            <label key={value} className="radio-row">
              <input type="radio" name="closeBehavior" checked={form.closeWindowBehavior === value} onChange={() => update({ closeWindowBehavior: value })} />
              <span>{label}</span>
            </label>
          ))}
        </div>
      </div>
      <label className="switch-row">
        <div>
          <div className="form-label">{t('settings.preferences.showHidden', '显示隐藏文件')}</div>
          <div className="form-hint">{t('settings.preferences.showHiddenHint', '')}</div>
        </div>
        <input type="checkbox" className="switch" checked={form.showHiddenFiles} onChange={(e) => update({ showHiddenFiles: e.target.checked })} />
      </label>
      <label className="switch-row">
        <div>
          <div className="form-label">{t('settings.preferences.showGuide', '显示 Rudevezivi 帮助图标')}</div>
          <div className="form-hint">{t('settings.preferences.showGuideHint', '')}</div>
        </div>
        <input type="checkbox" className="switch" checked={form.showGuideAssistant} onChange={(e) => update({ showGuideAssistant: e.target.checked })} />
      </label>
      <div className="page-actions">
        <button className="btn btn-primary" disabled={saving} onClick={() => void save()}>
          {saving ? t('settings.preferences.saving', '保存中...') : t('settings.preferences.save', '保存设置')}
        </button>
      </div>
    </div>
  );
}

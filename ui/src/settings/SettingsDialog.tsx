import { useEffect, useState } from 'react';
import { userError } from '../lib/userError';
import { useTranslation } from 'react-i18next';
import { Modal } from '../app/Modal';
import { useToast } from '../app/services';
import { CHAT_AVAILABLE, requestAiSession } from '../lib/aiChat';
import { useShell, type AiView, type SettingsSection } from '../app/shellContext';
import { Icon } from '../frame/icons';
import { listen, type Unlisten } from '../native/bridge';
import { commands, type Theme } from '../native/commands';
import { AiProvidersPage } from './AiProvidersPage';
import { BridgeSettingsPage, FeishuSettingsPage, XApiSettingsPage } from './ConnectionPages';
import { PermissionsPage } from './PermissionsPage';
import { PreferencesPage } from './PreferencesPage';
import { StoragePage } from './StoragePage';
import { TokenUsagePage } from './TokenUsagePage';

export const SECTIONS: SettingsSection[] = [
  'preferences',
  'local-bridge',
  'x-api',
  'ai-providers',
  'permissions',
  'feishu',
  'token-usage',
  'storage',
];

type UpdateState = { phase: 'idle' } | { phase: 'downloading'; percent: number | null } | { phase: 'done' };

function UpdateBanner() {
  const { t } = useTranslation();
  const { updateInfo } = useShell();
  const [state, setState] = useState<UpdateState>({ phase: 'idle' });
  const [error, setError] = useState<string | null>(null);
  if (!updateInfo) return null;

  const install = async () => {
    setError(null);
    setState({ phase: 'downloading', percent: null });
    let unlisten: Unlisten | null = null;
    try {
      unlisten = await listen<{ percent?: number }>('app-update-progress', (p) => {
        if (p && typeof p.percent === 'number') setState({ phase: 'downloading', percent: Math.max(0, Math.min(100, p.percent)) });
      }).catch(() => null);
      await commands.installUpdate();
      setState({ phase: 'done' });
    } catch (e) {
      setError(userError(e));
      setState({ phase: 'idle' });
    } finally {
      unlisten?.();
    }
  };

  return (
    <div className="update-banner">
      <div className="update-row">
        <span>
          {t('settings.update.available', '发现新版本 ')}v{updateInfo.version}
          {updateInfo.body ? ` · ${updateInfo.body}` : ''}
        </span>
        <button className="btn btn-primary btn-sm" disabled={state.phase !== 'idle'} onClick={() => void install()}>
          {state.phase === 'idle'
            ? t('settings.update.install', '立即更新')
            : state.phase === 'downloading'
              ? t('settings.update.downloading', '下载中...')
              : t('settings.update.restarting', '即将重启')}
        </button>
      </div>
      {state.phase === 'downloading' && (
        <div className="progress-wrap">
          <div className={`progress ${state.percent === null ? 'progress-pulse' : ''}`}>
            <div className="progress-bar" style={{ width: `${state.percent ?? 100}%` }} />
          </div>
          {state.percent !== null && <span className="small muted">{Math.round(state.percent)}%</span>}
        </div>
      )}
      {error && <div className="notice notice-error">{error}</div>}
    </div>
  );
}

function PendingSection() {
  const { t } = useTranslation();
  return (
    <div className="empty-state">
      <div className="empty-icon">
        <Icon.info size={28} />
      </div>
      <div className="empty-title">{t('common.notAvailableYet', '暂不可用')}</div>
      <div className="empty-hint">{t('settings.pendingSection', '这部分设置在当前版本中暂不可用。')}</div>
    </div>
  );
}

export function SettingsDialog({
  section,
  aiView,
  onSectionChange,
  onClose,
  storedTheme,
}: {
  section: SettingsSection;
  aiView: AiView;
  onSectionChange: (section: SettingsSection) => void;
  onClose: () => void;
  storedTheme: () => Theme;
}) {
  const { t } = useTranslation();
  const toast = useToast();
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    commands
      .getAppVersion()
      .then((v) => setVersion(typeof v === 'string' ? v : null))
      .catch(() => setVersion(null));
  }, []);

  const label = (s: SettingsSection) => t(`settings.sections.${s}`, s);

  const explain = () => {
    const initialMessage = t('settings.explainInitialMessage', '请讲解「{{section}}」部分的每一项设置。', { section: label(section) });
    if (CHAT_AVAILABLE) onClose();
    requestAiSession(toast, initialMessage);
  };

  let page: React.ReactNode;
  switch (section) {
    case 'preferences':
      page = <PreferencesPage storedTheme={storedTheme} />;
      break;
    case 'ai-providers':
      page = <AiProvidersPage initialView={aiView} />;
      break;
    case 'token-usage':
      page = <TokenUsagePage />;
      break;
    case 'storage':
      page = <StoragePage />;
      break;
    case 'local-bridge':
      page = <BridgeSettingsPage />;
      break;
    case 'x-api':
      page = <XApiSettingsPage />;
      break;
    case 'feishu':
      page = <FeishuSettingsPage />;
      break;
    case 'permissions':
      page = <PermissionsPage />;
      break;
    default:
      page = <PendingSection />;
  }

  return (
    <Modal onClose={onClose} width="min(1040px, calc(100vw - 48px))" className="settings-modal">
      <div className="settings-header">
        <div>
          <div className="settings-title">{t('settings.title', '设置')}</div>
          <div className="muted small">{t('settings.subtitle', '全局设置在对话框中打开，不会打断当前工作。')}</div>
        </div>
        <span className="spacer" />
        <button className="btn btn-ghost btn-sm" onClick={explain}>
          <Icon.sparkle size={14} /> {t('settings.explain', '让 AI 讲解 · {{section}}', { section: label(section) })}
        </button>
        <button className="icon-btn" aria-label={t('settings.close', '关闭设置')} title={t('settings.close', '关闭设置')} onClick={onClose}>
          <Icon.close size={16} />
        </button>
      </div>
      <UpdateBanner />
      <div className="settings-body">
        <nav className="settings-nav">
          {SECTIONS.map((s) => (
            <button key={s} className={`settings-nav-item ${s === section ? 'active' : ''}`} onClick={() => onSectionChange(s)}>
              {label(s)}
            </button>
          ))}
          <span className="spacer" />
          {version && (
            <div className="settings-version">
              <span>{t('settings.version', '版本')}</span>
              <span className="mono">{version}</span>
            </div>
          )}
        </nav>
        <section className="settings-page" key={section}>
          {page}
        </section>
      </div>
    </Modal>
  );
}

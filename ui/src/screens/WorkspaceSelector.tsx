import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { openSettings } from '../app/shellContext';
import { TitleBar } from '../frame/TitleBar';
import { Icon } from '../frame/icons';
import { errorText } from '../native/bridge';
import { commands } from '../native/commands';

function recentPaths(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  return value
    .map((item) => (typeof item === 'string' ? item : item && typeof item === 'object' ? (item as { path?: unknown }).path : null))
    .filter((p): p is string => typeof p === 'string' && p.length > 0);
}

/** Choosing the workspace folder to open. */
export function WorkspaceSelector({ onOpen, initializing }: { onOpen: (path: string) => Promise<boolean>; initializing: boolean }) {
  const { t } = useTranslation();
  const [path, setPath] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [recent, setRecent] = useState<string[]>([]);

  useEffect(() => {
    commands
      .getRecentWorkspaces()
      .then((r) => setRecent(recentPaths(r)))
      .catch(() => setRecent([]));
  }, []);

  const open = async (target: string) => {
    setError(null);
    try {
      await onOpen(target);
    } catch (e) {
      setError(errorText(e) || t('workspace.selector.failed', '打开工作区失败'));
    }
  };

  const browse = async () => {
    setError(null);
    try {
      const picked = await commands.selectLocalDirectory();
      if (picked) {
        setPath(picked);
        await open(picked);
      }
    } catch (e) {
      setError(errorText(e));
    }
  };

  return (
    <div className="app-frame">
      <TitleBar inert />
      <div className="setup-scroll">
        <div className="card setup-card">
          <div className="setup-head">
            <div className="brand-mark" aria-hidden="true" />
            <div>
              <h1>{t('workspace.selector.title', '打开工作区')}</h1>
              <p className="muted">{t('workspace.selector.subtitle', '')}</p>
            </div>
          </div>
          <form
            className="input-group"
            onSubmit={(e) => {
              e.preventDefault();
              void open(path);
            }}
          >
            <input
              className="input mono"
              name="workspacePath"
              placeholder={t('workspace.selector.pathPlaceholder', '')}
              value={path}
              onChange={(e) => setPath(e.target.value)}
            />
            <button className="btn btn-primary" type="submit" disabled={initializing || !path.trim()}>
              {initializing ? t('workspace.selector.opening', '正在打开…') : t('workspace.selector.open', '打开')}
            </button>
          </form>
          <button className="btn" onClick={() => void browse()} disabled={initializing}>
            <Icon.folder size={15} /> {t('workspace.selector.browse', '选择文件夹…')}
          </button>
          {error && (
            <div className="notice notice-error" role="alert">
              {error}
            </div>
          )}
          <div className="section-label">{t('workspace.selector.recent', '最近的工作区')}</div>
          {recent.length === 0 ? (
            <div className="muted small">{t('workspace.selector.noRecent', '暂无最近的工作区')}</div>
          ) : (
            <ul className="recent-list">
              {recent.map((p) => (
                <li key={p}>
                  <button className="recent-item" onClick={() => void open(p)} disabled={initializing}>
                    <Icon.folder size={15} />
                    <span className="mono">{p}</span>
                  </button>
                </li>
              ))}
            </ul>
          )}
          <div className="setup-footer">
            <button className="btn btn-ghost" onClick={() => openSettings()}>
              <Icon.settings size={15} /> {t('workspace.selector.settings', '设置')}
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}

import { useCallback, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Modal } from '../../app/Modal';
import { openSettings } from '../../app/shellContext';
import { TitleBar } from '../../frame/TitleBar';
import { Icon } from '../../frame/icons';
import { errorText, invoke } from '../../native/bridge';
import { listenOnce } from '../../native/events';
import { FolderPicker, isBrowserShell } from './FolderPicker';
import { useWorkspaceTexts } from './workspaceTexts';
import { reportError } from '../../lib/report';
import { userError } from '../../lib/userError';
import './workspace.css';

interface RecentWorkspace {
  path: string;
  name: string;
  last_accessed: string;
  exists: boolean;
}

async function loadRecent(): Promise<RecentWorkspace[]> {
  const list = await invoke<{ path: string; name: string; last_accessed: string }[]>('get_recent_workspaces');
  return Promise.all(
    (Array.isArray(list) ? list : []).map(async (item) => ({
      ...item,
      exists: await invoke<boolean>('check_directory_exists', { path: item.path }).catch(() => false),
    })),
  );
}

/** The folder the clone lands in: the directory, "/" and the URL's last segment without ".git". */
export function cloneTarget(directory: string, url: string): string {
  const last = url.trim().replace(/\/+$/, '').split(/[/:]/).pop() ?? '';
  return `${directory.replace(/\/+$/, '')}/${last.replace(/(\.git)+$/, '') || 'repo'}`;
}

/** Choosing the workspace: a local folder, a GitHub clone or a recent one. */
export function WorkspaceSelectorScreen({
  onOpen,
  initializing,
  currentPath,
  onBack,
}: {
  onOpen: (path: string) => Promise<boolean>;
  initializing: boolean;
  currentPath?: string | null;
  onBack?: () => void;
}) {
  const w = useWorkspaceTexts();
  const { t, i18n } = useTranslation();
  const [recent, setRecent] = useState<RecentWorkspace[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [path, setPath] = useState('');
  const [showAll, setShowAll] = useState(false);
  const [deleting, setDeleting] = useState<string | null>(null);
  const [picker, setPicker] = useState<{ resolve: (path: string | null) => void } | null>(null);
  const [clone, setClone] = useState<{ url: string; directory: string; progress: string; error: string | null; running: boolean } | null>(null);
  const disabled = busy || initializing || !!clone?.running;

  const reload = useCallback(() => {
    loadRecent()
      .then(setRecent)
      .catch(() => setRecent([]));
  }, []);
  useEffect(reload, [reload]);

  const open = async (target: string) => {
    setError(null);
    setBusy(true);
    try {
      await onOpen(target);
    } catch (e) {
      setError(userError(e, w('openFailed')));
    } finally {
      setBusy(false);
    }
  };

  // The system picker where there is one; the page's own picker in the browser shell, or when the
  // system picker cannot open.
  const pagePicker = () => new Promise<string | null>((resolve) => setPicker({ resolve }));
  const pickDirectory = async (): Promise<string | null> => {
    if (await isBrowserShell()) return pagePicker();
    try {
      return await invoke<string | null>('select_local_directory');
    } catch (e) {
      void reportError('WorkspaceSelector', 'The system folder picker failed', { error: errorText(e) });
      return pagePicker();
    }
  };

  const removeRecent = async (target: string) => {
    setDeleting(target);
    try {
      await invoke('delete_recent_workspace', { path: target });
      reload();
    } catch (e) {
      setError(userError(e, w('deleteRecentFailed')));
    } finally {
      setDeleting(null);
    }
  };

  const startClone = async () => {
    if (!clone) return;
    if (!clone.url.trim()) return setClone({ ...clone, error: w('enterUrl') });
    if (!clone.directory) return setClone({ ...clone, error: w('selectDirectoryFirst') });
    setClone({ ...clone, running: true, error: null, progress: '' });
    const stop = listenOnce<string>('clone-progress', (line) =>
      setClone((c) => (c ? { ...c, progress: typeof line === 'string' ? line : String(line) } : c)),
    );
    try {
      const cloned = await invoke<string>('clone_from_github', { repositoryUrl: clone.url.trim(), targetPath: clone.directory });
      setClone(null);
      await open(cloned);
    } catch (e) {
      setClone((c) => (c ? { ...c, running: false, error: userError(e, w('cloneFailed')) } : c));
    } finally {
      stop();
    }
  };

  const recentItem = (item: RecentWorkspace, detailed: boolean) => (
    <li key={item.path} className="ws-recent-item">
      <button className="recent-item" onClick={() => void open(item.path)} disabled={disabled}>
        <Icon.folder size={15} />
        <span className="ws-recent-text">
          <strong>{item.name}</strong>
          <span className="mono muted">{item.path}</span>
          {!item.exists && <span className="ws-error">{w('missing')}</span>}
          {detailed && (
            <span className="muted">{w('lastAccessed', { time: new Date(item.last_accessed).toLocaleString(i18n.language) })}</span>
          )}
        </span>
      </button>
      <button className="btn btn-sm btn-ghost" disabled={deleting === item.path} onClick={() => void removeRecent(item.path)}>
        {deleting === item.path ? w('removing') : w('removeFromList')}
      </button>
    </li>
  );

  return (
    <div className="app-frame">
      <TitleBar inert />
      <div className="setup-scroll">
        <div className="card setup-card" data-testid="workspace-selector">
          <div className="setup-head">
            <div className="brand-mark" aria-hidden="true" />
            <div>
              <h1>Rudevezivi</h1>
              <p className="muted">{w('chooseWorkspace')}</p>
              {currentPath && !disabled && <p className="muted mono">{w('currentSelection', { path: currentPath })}</p>}
            </div>
          </div>
          <div className="ws-choices">
            <button
              className="ws-choice"
              disabled={disabled}
              onClick={async () => {
                setError(null);
                const picked = await pickDirectory();
                if (picked) await open(picked);
              }}
            >
              <Icon.folder size={20} />
              <strong>{w('selectLocal')}</strong>
              <span className="muted">{w('selectLocalHint')}</span>
            </button>
            <button className="ws-choice" disabled={disabled} onClick={() => setClone({ url: '', directory: '', progress: '', error: null, running: false })}>
              <Icon.plus size={20} />
              <strong>{w('cloneGithub')}</strong>
              <span className="muted">{w('cloneGithubHint')}</span>
            </button>
          </div>
          <div className="section-label">{t('workspace.selector.title', '打开工作区')}</div>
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
              aria-label={w('orTypePath')}
              placeholder={w('orTypePath')}
              value={path}
              onChange={(e) => setPath(e.target.value)}
            />
            <button className="btn btn-primary" type="submit" disabled={disabled || !path.trim()}>
              {w('open')}
            </button>
          </form>
          {(busy || initializing) && <div className="muted">{w('opening')}</div>}
          {error && (
            <div className="notice notice-error" role="alert">
              {error}
            </div>
          )}
          <div className="section-label">{w('recent')}</div>
          {recent.length === 0 ? (
            <div className="muted small">{w('noRecent')}</div>
          ) : (
            <ul className="recent-list">{recent.slice(0, 3).map((item) => recentItem(item, false))}</ul>
          )}
          {recent.length > 3 && (
            <button className="btn btn-ghost" onClick={() => setShowAll(true)}>
              {w('viewAll', { count: recent.length })}
            </button>
          )}
          <div className="setup-footer">
            {onBack && (
              <button className="btn btn-ghost" onClick={onBack}>
                <Icon.chevronLeft size={15} /> {t('common.back', '返回')}
              </button>
            )}
            <button className="btn btn-ghost" data-testid="selector-open-settings" onClick={() => openSettings()}>
              <Icon.settings size={15} /> {t('workspace.selector.settings', '设置')}
            </button>
          </div>
        </div>
      </div>
      {picker && (
        <FolderPicker
          onPick={(chosen) => {
            picker.resolve(chosen);
            setPicker(null);
          }}
          onCancel={() => {
            picker.resolve(null);
            setPicker(null);
          }}
        />
      )}
      {showAll && (
        <Modal title={w('recentWorkspaces')} onClose={() => setShowAll(false)} closeLabel={w('close')} width={560}>
          <p className="muted">{w('recentHint')}</p>
          <ul className="recent-list">{recent.map((item) => recentItem(item, true))}</ul>
          <div className="dialog-actions">
            <button className="btn" onClick={() => setShowAll(false)}>
              {w('close')}
            </button>
          </div>
        </Modal>
      )}
      {clone && (
        <Modal title={w('cloneGithub')} onClose={() => !clone.running && setClone(null)} closeDisabled={clone.running} closeLabel={w('close')} width={520}>
          <p className="muted">{w('cloneSubtitle')}</p>
          <label className="ws-field">
            <span>{w('repositoryUrl')}</span>
            <input
              className="input mono"
              name="repositoryUrl"
              placeholder="https://github.com/user/repo.git"
              value={clone.url}
              disabled={clone.running}
              onChange={(e) => setClone({ ...clone, url: e.target.value, error: null })}
            />
            <span className="muted small">{w('urlHint')}</span>
          </label>
          {clone.directory && (
            <div className="ws-field">
              <span>{w('downloadDirectory')}</span>
              <span className="mono">{cloneTarget(clone.directory, clone.url)}</span>
            </div>
          )}
          {clone.running && (
            <div className="ws-field">
              <span>{w('cloneProgress')}</span>
              <pre className="ws-clone-progress mono">{clone.progress}</pre>
            </div>
          )}
          {clone.error && (
            <div className="notice notice-error" role="alert">
              {clone.error}
            </div>
          )}
          <div className="dialog-actions">
            {clone.running && <span className="muted">{w('cloningRepository')}</span>}
            <button className="btn" disabled={clone.running} onClick={() => setClone(null)}>
              {w('cancel')}
            </button>
            <button
              className="btn btn-primary"
              disabled={clone.running}
              onClick={async () => {
                if (clone.directory) return void startClone();
                const picked = await pickDirectory();
                if (picked) setClone((c) => (c ? { ...c, directory: picked, error: null } : c));
              }}
            >
              {clone.running ? w('cloning') : clone.directory ? w('startCloning') : w('selectDirectory')}
            </button>
          </div>
        </Modal>
      )}
    </div>
  );
}

import { useCallback, useEffect, useState } from 'react';
import { Modal } from '../../app/Modal';
import { Icon } from '../../frame/icons';
import { userError } from '../../lib/userError';
import { invoke } from '../../native/bridge';
import { useWorkspaceTexts } from './workspaceTexts';

interface Listing {
  path: string;
  parent: string | null;
  home: string;
  folders: { name: string; path: string }[];
}

/** The shell's folder listing (folders only, hidden ones left out); the home folder for "". */
export function listFolders(path: string): Promise<Listing> {
  return invoke<Listing>('plugin:dialog|list_folders', { path });
}

/** Whether the page runs in the browser shell, which has no native dialogs. */
export async function isBrowserShell(): Promise<boolean> {
  try {
    return String(await invoke<string>('plugin:app|shell_version')).startsWith('browser');
  } catch {
    return false;
  }
}

/** A folder picker inside the page, over the application's folder listing; starts at home. */
export function FolderPicker({ title, onPick, onCancel }: { title?: string; onPick: (path: string) => void; onCancel: () => void }) {
  const w = useWorkspaceTexts();
  const [listing, setListing] = useState<Listing | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);

  const go = useCallback((path: string) => {
    setLoading(true);
    setError(null);
    listFolders(path)
      .then(setListing)
      .catch((e) => setError(userError(e)))
      .finally(() => setLoading(false));
  }, []);
  useEffect(() => go(''), [go]);

  return (
    <Modal title={title ?? w('pickFolder')} onClose={onCancel} closeLabel={w('close')} width={560} className="folder-picker">
      <p className="muted small">{w('pickFolderHint')}</p>
      <div className="folder-picker-bar">
        <button className="btn btn-sm" disabled={!listing?.parent || loading} onClick={() => listing?.parent && go(listing.parent)}>
          <Icon.chevronLeft size={13} /> {w('upFolder')}
        </button>
        <button className="btn btn-sm" disabled={loading} onClick={() => go('')}>
          {w('homeFolder')}
        </button>
        <span className="mono folder-picker-path" data-testid="folder-picker-path" title={listing?.path}>
          {listing?.path ?? ''}
        </span>
      </div>
      {error && (
        <div className="notice notice-error" role="alert">
          {error}
        </div>
      )}
      <ul className="folder-picker-list" aria-busy={loading}>
        {loading && !listing && <li className="muted small">{w('loadingFolders')}</li>}
        {listing && listing.folders.length === 0 && <li className="muted small">{w('noSubfolders')}</li>}
        {listing?.folders.map((f) => (
          <li key={f.path}>
            <button className="folder-picker-item" disabled={loading} onClick={() => go(f.path)} onDoubleClick={() => go(f.path)}>
              <Icon.folder size={15} /> <span>{f.name}</span>
            </button>
          </li>
        ))}
      </ul>
      <div className="dialog-actions">
        <button className="btn" onClick={onCancel}>
          {w('cancel')}
        </button>
        <button className="btn btn-primary" disabled={!listing || loading} onClick={() => listing && onPick(listing.path)}>
          {w('chooseThisFolder')}
        </button>
      </div>
    </Modal>
  );
}

import { useEffect, useState, useSyncExternalStore } from 'react';
import { useTranslation } from 'react-i18next';
import { useToast } from '../../app/services';
import { Icon } from '../../frame/icons';
import { Markdown } from '../../lib/markdown';
import { userError } from '../../lib/userError';
import { openLocalFile, openWithSystem } from '../../native/bridge';
import { FileIcon } from './FileExplorer';
import { detailStore, workspaceApi } from './workspaceApi';
import {
  formatSize,
  iconFor,
  localFileUrl,
  rootDisplayName,
  type WorkspaceFileContent,
  type WorkspaceFolderSummary,
} from './workspaceModel';
import { useWorkspaceTexts } from './workspaceTexts';
import './workspace.css';

type Loaded =
  | { kind: 'loading'; path: string }
  | { kind: 'error'; path: string; message: string }
  | { kind: 'folder'; summary: WorkspaceFolderSummary }
  | { kind: 'file'; content: WorkspaceFileContent };

const MIB = 1024 * 1024;
export const VIDEO_LIMIT = 500 * MIB;
export const PDF_LIMIT = 50 * MIB;

/** Asks the explorer to act on an entry (the detail header's rename and delete). */
export function requestExplorerAction(action: 'rename' | 'delete', path: string) {
  window.dispatchEvent(new CustomEvent('rudevezivi-explorer-action', { detail: { action, path } }));
}

/**
 * What an entry holds: a folder's counts or a file's preview. Without `path` it follows the
 * explorer's selection (the workspace view without an open tab).
 */
export function WorkspaceDetail({ workspace, path }: { workspace: string; path?: string }) {
  const w = useWorkspaceTexts();
  const { i18n } = useTranslation();
  const toast = useToast();
  const followed = useSyncExternalStore(detailStore.subscribe, detailStore.get) ?? workspace;
  const selected = path ?? followed;
  const [loaded, setLoaded] = useState<Loaded>({ kind: 'loading', path: selected });
  const [mediaFailed, setMediaFailed] = useState(false);
  const [menu, setMenu] = useState(false);

  useEffect(() => {
    let current = true;
    setLoaded({ kind: 'loading', path: selected });
    setMediaFailed(false);
    (async () => {
      const hidden = await workspaceApi.showHiddenFiles();
      try {
        return { kind: 'folder', summary: await workspaceApi.summary(selected, hidden) } as Loaded;
      } catch {
        return { kind: 'file', content: await workspaceApi.read(selected) } as Loaded;
      }
    })()
      .then((next) => current && setLoaded(next))
      .catch((e) => current && setLoaded({ kind: 'error', path: selected, message: userError(e) }));
    return () => {
      current = false;
    };
  }, [selected]);

  useEffect(() => {
    if (!menu) return;
    const close = () => setMenu(false);
    window.addEventListener('mousedown', close);
    return () => window.removeEventListener('mousedown', close);
  }, [menu]);

  const openLink = (url: string) => void openWithSystem(url).catch((e) => toast.error(userError(e, w('openWithSystemFailed'))));
  const openExternally = (path: string) => void openLocalFile(path).catch((e) => toast.error(userError(e, w('openWithSystemFailed'))));

  if (loaded.kind === 'loading')
    return <div className="ws-detail muted">{w('loading', { name: rootDisplayName(loaded.path) })}</div>;
  if (loaded.kind === 'error')
    return (
      <div className="ws-detail">
        <h2>{rootDisplayName(loaded.path)}</h2>
        <div className="ws-error" role="alert">
          {loaded.message}
        </div>
      </div>
    );
  if (loaded.kind === 'folder') {
    const s = loaded.summary;
    return (
      <div className="ws-detail" data-testid="workspace-detail">
        <h2>{s.name}</h2>
        <div className="ws-figures">
          <div className="ws-figure">
            <strong>{s.item_count}</strong>
            {w('totalItems')}
          </div>
          <div className="ws-figure">
            <strong>{s.folder_count}</strong>
            {w('folders')}
          </div>
          <div className="ws-figure">
            <strong>{s.file_count}</strong>
            {w('files')}
          </div>
        </div>
        <div>
          <strong>{w('directoryOverview')}</strong>
          <p className="muted">{w('overviewHint')}</p>
          <div className="mono ws-path">
            {w('path')}
            {s.path}
          </div>
        </div>
      </div>
    );
  }
  const c = loaded.content;
  const kind = iconFor({ kind: 'file', extension: c.extension });
  const updated = c.modified_at ? new Date(c.modified_at).toLocaleString(i18n.language) : null;
  const size = c.size ?? 0;
  let body: React.ReactNode;
  if (c.content_type === 'text') {
    if (!c.text_content?.trim())
      body = (
        <div className="ws-empty-text">
          <strong>{w('emptyText')}</strong>
          <p className="muted">{w('emptyTextHint')}</p>
        </div>
      );
    else
      body = (
        <>
          <strong>{w('textPreview')}</strong>
          {kind === 'markdown' ? (
            <div className="ws-preview-markdown">
              <Markdown source={c.text_content} onLink={openLink} />
            </div>
          ) : (
            <pre className="ws-preview-text mono">{c.text_content}</pre>
          )}
        </>
      );
  } else if (c.content_type === 'image') {
    body = c.image_src ? (
      <>
        <strong>{w('imagePreview')}</strong>
        <div className="ws-preview-frame">
          <img className="ws-preview-image" src={c.image_src} alt={c.name} />
        </div>
      </>
    ) : (
      <div className="muted">{w('noImage')}</div>
    );
  } else if (c.content_type === 'video') {
    body = (
      <>
        <strong>{w('videoPreview')}</strong>
        {size > VIDEO_LIMIT ? (
          <div className="notice">{w('videoTooLarge')}</div>
        ) : !c.video_src || mediaFailed ? (
          <div className="notice notice-error">{w('videoFailed')}</div>
        ) : (
          <video className="ws-preview-video" controls preload="metadata" src={localFileUrl(c.video_src)} onError={() => setMediaFailed(true)} />
        )}
      </>
    );
  } else if (c.content_type === 'audio') {
    body = (
      <>
        <strong>{w('audioPreview')}</strong>
        {!c.audio_src || mediaFailed ? (
          <div className="notice notice-error">{w('audioFailed')}</div>
        ) : (
          <audio className="ws-preview-audio" controls preload="metadata" src={localFileUrl(c.audio_src)} onError={() => setMediaFailed(true)} />
        )}
      </>
    );
  } else if (c.content_type === 'pdf') {
    body = (
      <>
        <strong>{w('pdfPreview')}</strong>
        {size > PDF_LIMIT ? (
          <div className="notice">{w('pdfTooLarge')}</div>
        ) : !c.pdf_src ? (
          <div className="notice notice-error">{w('pdfFailed')}</div>
        ) : (
          <iframe className="ws-preview-pdf" title={c.name} src={localFileUrl(c.pdf_src)} />
        )}
      </>
    );
  } else {
    body = (
      <>
        <strong>{w('unsupported')}</strong>
        <div className="muted">{w('unsupportedHint')}</div>
      </>
    );
  }
  const typeText = c.extension ? w('fileTypeWithExt', { ext: c.extension.toUpperCase() }) : w('file');
  return (
    <div className="ws-detail" data-testid="workspace-detail" data-content-type={c.content_type}>
      <div className="ws-detail-head">
        <span className={`ws-icon ws-icon-${kind}`}>
          <FileIcon kind={kind} size={20} />
        </span>
        <h2>{c.name}</h2>
        <span className="spacer" />
        {kind !== 'text' && kind !== 'file' && (
          <button className="btn btn-sm" onClick={() => openExternally(c.path)}>
            <Icon.external size={14} /> {w('openWithSystem')}
          </button>
        )}
        <div className="ws-more">
          <button className="icon-btn" aria-label={w('more')} title={w('more')} aria-haspopup="menu" onMouseDown={(e) => e.stopPropagation()} onClick={() => setMenu((m) => !m)}>
            <Icon.menu size={15} />
          </button>
          {menu && (
            <div className="context-menu ws-more-menu" role="menu" onMouseDown={(e) => e.stopPropagation()}>
              <button role="menuitem" onClick={() => (setMenu(false), requestExplorerAction('rename', c.path))}>
                {w('rename')}
              </button>
              <button role="menuitem" onClick={() => (setMenu(false), requestExplorerAction('delete', c.path))}>
                {w('delete')}
              </button>
            </div>
          )}
        </div>
      </div>
      <div className="muted">{[typeText, updated ? w('updated', { time: updated }) : null, formatSize(c.size)].filter(Boolean).join(' · ')}</div>
      {body}
    </div>
  );
}

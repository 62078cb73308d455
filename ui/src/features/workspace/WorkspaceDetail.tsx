import { useEffect, useState, useSyncExternalStore } from 'react';
import { useTranslation } from 'react-i18next';
import { errorText } from '../../native/bridge';
import { detailStore, workspaceApi } from './workspaceApi';
import { formatSize, rootDisplayName, type WorkspaceFileContent, type WorkspaceFolderSummary } from './workspaceModel';
import { useWorkspaceTexts } from './workspaceTexts';
import './workspace.css';

type Loaded =
  | { kind: 'loading'; path: string }
  | { kind: 'error'; path: string; message: string }
  | { kind: 'folder'; summary: WorkspaceFolderSummary }
  | { kind: 'file'; content: WorkspaceFileContent };

/** What the explorer's selected entry holds: a folder's counts or a file's preview. */
export function WorkspaceDetail({ workspace }: { workspace: string }) {
  const w = useWorkspaceTexts();
  const { i18n } = useTranslation();
  const selected = useSyncExternalStore(detailStore.subscribe, detailStore.get) ?? workspace;
  const [loaded, setLoaded] = useState<Loaded>({ kind: 'loading', path: selected });

  useEffect(() => {
    let current = true;
    setLoaded({ kind: 'loading', path: selected });
    (async () => {
      const hidden = await workspaceApi.showHiddenFiles();
      try {
        return { kind: 'folder', summary: await workspaceApi.summary(selected, hidden) } as Loaded;
      } catch {
        return { kind: 'file', content: await workspaceApi.read(selected) } as Loaded;
      }
    })()
      .then((next) => current && setLoaded(next))
      .catch((e) => current && setLoaded({ kind: 'error', path: selected, message: errorText(e) }));
    return () => {
      current = false;
    };
  }, [selected]);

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
          <div className="mono">
            {w('path')}
            {s.path}
          </div>
        </div>
      </div>
    );
  }
  const c = loaded.content;
  const updated = c.modified_at ? new Date(c.modified_at).toLocaleString(i18n.language) : null;
  let body: React.ReactNode;
  if (c.content_type === 'text') {
    body = c.text_content?.trim() ? (
      <>
        <strong>{w('textPreview')}</strong>
        <pre className="ws-preview-text mono">{c.text_content}</pre>
      </>
    ) : (
      <div className="muted">{w('emptyText')}</div>
    );
  } else if (c.content_type === 'image') {
    body = c.image_src ? (
      <>
        <strong>{w('imagePreview')}</strong>
        <img className="ws-preview-image" src={c.image_src} alt={c.name} />
      </>
    ) : (
      <div className="muted">{w('noImage')}</div>
    );
  } else if (c.content_type === 'unsupported') {
    body = (
      <>
        <strong>{w('unsupported')}</strong>
        <div className="muted">{w('unsupportedHint')}</div>
      </>
    );
  } else {
    body = (
      <div className="muted">
        {w('mediaHint')} <span className="mono">{c.video_src ?? c.audio_src ?? c.pdf_src}</span>
      </div>
    );
  }
  return (
    <div className="ws-detail" data-testid="workspace-detail">
      <h2>{c.name}</h2>
      <div className="muted">
        {[c.extension ? `${c.extension.toUpperCase()}` : null, updated ? w('updated', { time: updated }) : null, formatSize(c.size)]
          .filter(Boolean)
          .join(' · ')}
      </div>
      {body}
    </div>
  );
}

import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useToast } from '../app/services';
import { invoke } from '../native/bridge';
import { ListenerManager } from '../native/events';
import { commands } from '../native/commands';
import { isNoWorkspaceError, sidebarItems, type AnimationProject, type RewriteTask, type SidebarItem } from './mediaModel';
import { mediaService } from './mediaService';

const RELOAD_EVENTS = [
  'media-complete',
  'extract-transcript-progress',
  'extract-transcript-complete',
  'workspace-changed',
  'animation-project-changed',
  'rewrite-tasks-changed',
];

function message(e: unknown): string {
  return e instanceof Error ? e.message : typeof e === 'string' ? e : '';
}

// Lists of features this build does not have yet answer "not available yet": such a list is empty.
function quietlyEmpty(error: string): boolean {
  return isNoWorkspaceError(error) || /not available yet|暂不可用/.test(error);
}

/** The Media Tools sidebar: generation records, animation projects and rewrite tasks, newest first. */
export function MediaSidebar({ onOpen, onDeleted }: { onOpen: (itemId: string, label: string) => void; onDeleted?: (itemIds: string[]) => void }) {
  const { t } = useTranslation();
  const toast = useToast();
  const [items, setItems] = useState<SidebarItem[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [selecting, setSelecting] = useState(false);
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [workspace, setWorkspace] = useState<string | null>(null);

  const reload = useCallback(async () => {
    const ws = await commands.getCurrentWorkspace().catch(() => null);
    setWorkspace(ws);
    const [records, projects, rewrites] = await Promise.allSettled([
      mediaService.list({ limit: 50 }),
      ws ? invoke<AnimationProject[]>('list_animation_v2_projects', { workingDir: ws }) : Promise.resolve([]),
      invoke<RewriteTask[]>('list_rewrite_tasks'),
    ]);
    const failures = [records, projects, rewrites]
      .filter((r): r is PromiseRejectedResult => r.status === 'rejected')
      .map((r) => message(r.reason))
      .filter((m) => !quietlyEmpty(m));
    const value = <V,>(r: PromiseSettledResult<V[]>) => (r.status === 'fulfilled' && Array.isArray(r.value) ? r.value : []);
    setItems(sidebarItems(value(records), value(projects), value(rewrites), t));
    setError(failures.length > 0 ? failures[0] || t('media.sidebar.loadFailedDefault') : null);
  }, [t]);

  const timer = useRef<number | null>(null);
  const scheduleReload = useCallback(() => {
    if (timer.current !== null) window.clearTimeout(timer.current);
    timer.current = window.setTimeout(() => {
      timer.current = null;
      void reload();
    }, 300);
  }, [reload]);

  useEffect(() => {
    void reload();
    const listeners = new ListenerManager();
    for (const name of RELOAD_EVENTS) void listeners.add(name, scheduleReload);
    return () => {
      listeners.dispose();
      if (timer.current !== null) window.clearTimeout(timer.current);
    };
  }, [reload, scheduleReload]);

  const toggle = (id: string) =>
    setChosen((prev) => {
      const next = new Set(prev);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  const deleteChosen = async () => {
    const ids = [...chosen];
    if (ids.length === 0) return;
    const animation = ids.some((id) => id.startsWith('animation-v2:'));
    const onlyRecords = ids.every((id) => id.startsWith('media-record:'));
    const text = animation ? t('media.sidebar.deleteAnimation') : onlyRecords ? t('media.sidebar.deleteRecords') : t('media.sidebar.deleteTasks');
    const ok = await toast.confirm({ title: t('media.sidebar.deleteTitle', { count: ids.length }), message: text, danger: true, confirmText: t('media.sidebar.delete') });
    if (!(typeof ok === 'boolean' ? ok : ok.confirmed)) return;
    const deleted: string[] = [];
    for (const id of ids) {
      try {
        if (id.startsWith('media-record:')) await mediaService.remove(id.slice('media-record:'.length));
        else if (id.startsWith('media-rewrite:')) await invoke('delete_rewrite_task', { awemeId: id.slice('media-rewrite:'.length) });
        else if (id.startsWith('animation-v2:')) {
          const projectId = id.slice('animation-v2:'.length);
          await invoke('delete_animation_v2_project', { workingDir: workspace, projectId });
          window.dispatchEvent(new CustomEvent('animation-project-deleted', { detail: { projectId } }));
        }
        deleted.push(id);
      } catch (e) {
        toast.error(message(e) || t('media.sidebar.loadFailedDefault'));
      }
    }
    setChosen(new Set());
    setSelecting(false);
    if (deleted.length > 0) onDeleted?.(deleted);
    void reload();
  };

  return (
    <div className="media-sidebar" data-testid="media-sidebar">
      {items.length > 0 && (
        <div className="media-sidebar-bar">
          {selecting ? (
            <>
              <button type="button" className="btn btn-sm btn-danger" data-testid="media-delete-chosen" disabled={chosen.size === 0} onClick={() => void deleteChosen()}>
                {t('media.sidebar.deleteCount', { count: chosen.size })}
              </button>
              <button
                type="button"
                className="btn btn-sm"
                onClick={() => {
                  setSelecting(false);
                  setChosen(new Set());
                }}
              >
                {t('media.sidebar.cancelSelect')}
              </button>
            </>
          ) : (
            <button type="button" className="btn btn-sm" data-testid="media-select" onClick={() => setSelecting(true)}>
              {t('media.sidebar.select')}
            </button>
          )}
        </div>
      )}
      {error && (
        <div className="media-sidebar-error" role="alert">
          {t('media.sidebar.loadFailed', { error })}
        </div>
      )}
      {!error && items.length === 0 && <div className="media-sidebar-empty muted">{workspace ? t('media.sidebar.empty') : t('media.sidebar.noWorkspace')}</div>}
      {items.length > 0 && (
        <ul className="media-record-list" data-testid="media-records">
          {items.map((item) => (
            <li key={item.id}>
              <button
                type="button"
                className={`media-record-row ${chosen.has(item.id) ? 'chosen' : ''}`}
                aria-pressed={selecting ? chosen.has(item.id) : undefined}
                onClick={() => (selecting ? toggle(item.id) : onOpen(item.id, item.label))}
              >
                {selecting && <input type="checkbox" readOnly tabIndex={-1} checked={chosen.has(item.id)} aria-hidden="true" />}
                <span className="media-record-title">{item.label}</span>
                <span className="media-record-meta">
                  <span className="muted">{item.description}</span>
                  <span className={`media-badge tone-${item.badgeTone}`}>{item.badge}</span>
                </span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

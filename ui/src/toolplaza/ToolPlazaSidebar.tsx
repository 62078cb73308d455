import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { ListenerManager } from '../native/events';
import { readSortOrder } from '../lib/storage';
import { errorText } from '../native/bridge';
import { PlazaItemMenu } from './PlazaItemMenu';
import { plazaApi, type PostSyncInstance, type TaskSummary } from './toolPlazaApi';

export interface PlazaItem {
  id: string;
  label: string;
  toolType: 'post_sync' | 'butler' | 'prompt_tool' | 'other';
  badge: 'failed' | 'paused' | 'running';
  createdAt: string;
}

const TASK_EVENTS = ['task-created', 'task-updated', 'task-deleted', 'task-paused', 'task-resumed', 'task-executed', 'workspace-changed', 'post-sync-status'];

function taskType(task: TaskSummary): string {
  return String(task.type ?? task.taskType ?? '');
}

/** The TOOL PLAZA list: post-sync instances, butler tasks and prompt tools in foldable groups. */
export function ToolPlazaSidebar({
  onOpen,
  onHome,
  refreshKey,
  onDeleted,
}: {
  onOpen: (item: PlazaItem) => void;
  onHome: () => void;
  refreshKey?: number;
  onDeleted?: (id: string) => void;
}) {
  const { t } = useTranslation();
  const [items, setItems] = useState<PlazaItem[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [search, setSearch] = useState('');
  const [folded, setFolded] = useState<Record<string, boolean>>({});
  const timer = useRef<number | undefined>(undefined);
  const [menu, setMenu] = useState<{ item: PlazaItem; x: number; y: number } | null>(null);
  const closeMenu = useCallback(() => setMenu(null), []);

  const reload = useCallback(async () => {
    const [instances, tasks] = await Promise.allSettled([plazaApi.instances(), plazaApi.tasks()]);
    const next: PlazaItem[] = [];
    if (instances.status === 'fulfilled')
      for (const i of instances.value as PostSyncInstance[])
        next.push({
          id: i.id,
          label: i.name,
          toolType: 'post_sync',
          badge: i.status === 'failed' ? 'failed' : i.status === 'paused' || !i.enabled ? 'paused' : 'running',
          createdAt: i.createdAt,
        });
    if (tasks.status === 'fulfilled')
      for (const task of tasks.value) {
        const type = taskType(task);
        const tags = typeof task.tags === 'string' ? task.tags : JSON.stringify(task.tags ?? []);
        const isPrompt = type === 'tools' || tags.includes('"prompt-tool"');
        const isButler = type === 'butler' || tags.includes('"butler"') || task.name?.startsWith('管家: ');
        if (!isPrompt && !isButler) continue;
        const status = String(task.status ?? '');
        next.push({
          id: task.id,
          label: isButler ? t('plaza.sidebar.butlerLabel', { name: task.name.replace(/^管家: /, '') }) : task.name,
          toolType: isPrompt ? 'prompt_tool' : 'butler',
          badge: status === 'failed' ? 'failed' : status === 'paused' ? 'paused' : 'running',
          createdAt: String(task.createdAt ?? ''),
        });
      }
    if (instances.status === 'rejected' && tasks.status === 'rejected') {
      const text = errorText(instances.reason);
      const quiet = /not initialized|未初始化|no workspace|工作区/i.test(text);
      setError(quiet ? null : text);
      setItems([]);
      return;
    }
    setError(null);
    setItems(next);
  }, [t]);

  useEffect(() => {
    void reload();
    const listeners = new ListenerManager();
    const debounced = () => {
      window.clearTimeout(timer.current);
      timer.current = window.setTimeout(() => void reload(), 300);
    };
    for (const e of TASK_EVENTS) void listeners.add(e, debounced);
    window.addEventListener('rudevezivi-tool-plaza-changed', debounced);
    return () => {
      listeners.dispose();
      window.removeEventListener('rudevezivi-tool-plaza-changed', debounced);
      window.clearTimeout(timer.current);
    };
  }, [reload, refreshKey]);

  const order = readSortOrder('tool-plaza');
  const shown = useMemo(() => {
    const needle = search.trim().toLowerCase();
    const kept = (items ?? []).filter((i) => !needle || i.label.toLowerCase().includes(needle));
    const sign = order.direction === 'asc' ? 1 : -1;
    return [...kept].sort((a, b) => {
      if (order.field === 'name') return sign * a.label.trim().localeCompare(b.label.trim(), 'zh-CN', { numeric: true });
      if (!a.createdAt || !b.createdAt) return a.createdAt ? -1 : b.createdAt ? 1 : 0;
      return sign * a.createdAt.localeCompare(b.createdAt);
    });
  }, [items, search, order.field, order.direction]);

  const groups: PlazaItem['toolType'][] = ['post_sync', 'butler', 'prompt_tool', 'other'];
  return (
    <div className="plaza-sidebar" data-testid="plaza-sidebar">
      <div className="plaza-search">
        <input value={search} placeholder={t('plaza.sidebar.search')} onChange={(e) => setSearch(e.target.value)} />
        {search && (
          <button type="button" className="icon-btn" aria-label={t('plaza.sidebar.clearSearch')} title={t('plaza.sidebar.clearSearch')} onClick={() => setSearch('')}>
            ×
          </button>
        )}
      </div>
      {items === null && <div className="muted plaza-note">{t('plaza.sidebar.loading')}</div>}
      {error && <div className="plaza-error">{t('plaza.sidebar.failed', { error })}</div>}
      {items !== null && items.length === 0 && !error && <div className="muted plaza-note">{t('plaza.sidebar.empty')}</div>}
      {items !== null && items.length > 0 && shown.length === 0 && <div className="muted plaza-note">{t('plaza.sidebar.noMatch')}</div>}
      {groups.map((group) => {
        const members = shown.filter((i) => i.toolType === group);
        if (!members.length) return null;
        const isFolded = !search && folded[group];
        return (
          <section key={group} className="plaza-group">
            <button type="button" className="plaza-group-head" onClick={() => !search && setFolded({ ...folded, [group]: !folded[group] })}>
              <span>{isFolded ? '▸' : '▾'}</span> {t(`plaza.sidebar.groups.${group}`)} <span className="muted">({members.length})</span>
            </button>
            {!isFolded && (
              <ul>
                {members.map((item) => (
                  <li key={item.id}>
                    <button
                      type="button"
                      className={`plaza-item ${menu?.item.id === item.id ? 'selected' : ''}`}
                      data-item={item.id}
                      onClick={() => onOpen(item)}
                      onContextMenu={(e) => {
                        e.preventDefault();
                        setMenu({ item, x: e.clientX, y: e.clientY });
                      }}
                    >
                      <span className={`plaza-badge tone-${item.badge === 'failed' ? 'danger' : item.badge === 'paused' ? 'warning' : 'success'}`}>
                        {t(`plaza.sidebar.badge.${item.badge}`)}
                      </span>
                      <span className="plaza-item-label">{item.label}</span>
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </section>
        );
      })}
      {menu && <PlazaItemMenu item={menu.item} x={menu.x} y={menu.y} onClose={closeMenu} onOpen={onOpen} onDeleted={onDeleted} />}
      <button type="button" className="link-btn plaza-browse" onClick={onHome}>
        {t('plaza.sidebar.browse')}
      </button>
    </div>
  );
}

import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Icon } from '../frame/icons';
import { displayTitle, type SessionView, type StoredSession } from './chatModel';
import { dockText, relativeTime, SESSION_TYPE_BADGES, type HistoryFilter } from './chatSessions';

const DOCK_CHIPS = 3;

export function StatusDot({ status, unread }: { status: string; unread: boolean }) {
  if (status === 'waiting')
    return (
      <span className="chat-dot-alert" aria-hidden>
        !
      </span>
    );
  return <span className={`chat-dot chat-dot-${unread && status === 'idle' ? 'unread' : status}`} aria-hidden />;
}

/** The sessions running beside the shown one: at most three chips and a "+N" that opens the history. */
export function ChatDock({
  ids,
  views,
  titleOf,
  currentId,
  now,
  onOpen,
  onMore,
}: {
  ids: string[];
  views: Record<string, SessionView>;
  titleOf: (id: string) => string;
  currentId: string | null;
  now: number;
  onOpen: (id: string) => void;
  onMore: () => void;
}) {
  const { t } = useTranslation();
  const shown = ids.slice(0, DOCK_CHIPS);
  return (
    <div className="chat-dock" data-testid="chat-dock">
      {shown.map((id) => {
        const view = views[id];
        return (
          <button key={id} className={`chat-dock-chip ${id === currentId ? 'active' : ''}`} data-testid="chat-dock-chip" onClick={() => onOpen(id)}>
            <StatusDot status={view.status} unread={view.unread} />
            <span className="chat-dock-title">{titleOf(id)}</span>
            <span className="chat-dock-text muted">{dockText(view, now, t)}</span>
          </button>
        );
      })}
      {ids.length > DOCK_CHIPS && (
        <button className="chat-dock-chip chat-dock-more" onClick={onMore}>
          +{ids.length - DOCK_CHIPS}
        </button>
      )}
    </div>
  );
}

const FILTERS: HistoryFilter[] = ['all', 'needs_attention', 'running'];

export interface HistoryActions {
  onRename: (id: string, title: string) => Promise<void>;
  onDelete: (id: string) => Promise<void>;
  onDeleteMany: (ids: string[]) => Promise<void>;
}

function HistoryRow({
  s,
  view,
  current,
  now,
  selecting,
  selected,
  onToggle,
  onOpen,
  actions,
}: {
  s: StoredSession;
  view: SessionView | undefined;
  current: boolean;
  now: number;
  selecting: boolean;
  selected: boolean;
  onToggle: () => void;
  onOpen: () => void;
  actions: HistoryActions;
}) {
  const { t } = useTranslation();
  const [renaming, setRenaming] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const status = view?.status ?? 'idle';
  const live = status === 'running' || status === 'waiting';
  const badge = SESSION_TYPE_BADGES[s.session_type];
  const selectable = !current && !live;
  const finishRename = (value: string) => {
    setRenaming(null);
    const title = value.trim();
    if (title && title !== s.title) void actions.onRename(s.id, title);
  };
  return (
    <div className={`chat-history-item ${current ? 'active' : ''}`}>
      {selecting && <input type="checkbox" aria-label={displayTitle(s.title, t('chat.newChat'))} disabled={!selectable} checked={selected} onChange={onToggle} />}
      {renaming !== null ? (
        <input
          className="input chat-rename"
          autoFocus
          aria-label={t('chat.rename')}
          value={renaming}
          onChange={(e) => setRenaming(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') finishRename(renaming);
            if (e.key === 'Escape') {
              e.stopPropagation();
              setRenaming(null);
            }
          }}
          onBlur={() => setRenaming(null)}
        />
      ) : (
        <button role="listitem" className={`chat-history-row ${current ? 'active' : ''}`} onClick={selecting ? (selectable ? onToggle : undefined) : onOpen}>
          <StatusDot status={status} unread={!!view?.unread} />
          <span className="chat-history-main">
            <span className="chat-history-line">
              <span className="chat-history-name">{displayTitle(s.title, t('chat.newChat'))}</span>
              {badge && <span className="chat-badge">{t(`chat.badge.${badge}`)}</span>}
              {view?.unread && <span className="chat-unread-dot" aria-label={t('chat.dock.unread')} />}
            </span>
            {status !== 'idle' && view?.statusText && <span className="chat-history-status muted">{view.statusText}</span>}
            <span className="chat-history-meta muted">
              {relativeTime(s.updated_at, now, t)} · {t('chat.messageCount', { count: s.message_count })}
            </span>
          </span>
        </button>
      )}
      {!selecting && renaming === null && (
        <span className={`chat-row-actions ${confirming ? 'shown' : ''}`}>
          {confirming ? (
            <>
              <button className="btn btn-sm" onClick={() => setConfirming(false)}>
                {t('chat.cancel')}
              </button>
              <button
                className="btn btn-sm btn-danger"
                onClick={() => {
                  setConfirming(false);
                  void actions.onDelete(s.id);
                }}
              >
                {t('chat.confirm')}
              </button>
            </>
          ) : (
            <>
              <button className="icon-btn" aria-label={t('chat.rename')} title={t('chat.rename')} onClick={() => setRenaming(s.title)}>
                <Icon.edit size={13} />
              </button>
              <button className="icon-btn" aria-label={t('chat.delete')} title={live ? t('chat.deleteRunning') : t('chat.delete')} disabled={live} onClick={() => setConfirming(true)}>
                <Icon.trash size={13} />
              </button>
            </>
          )}
        </span>
      )}
    </div>
  );
}

export function HistoryPanel({
  sessions,
  total,
  views,
  currentId,
  filter,
  search,
  now,
  hasMore,
  loadingMore,
  onFilter,
  onSearch,
  onOpen,
  onLoadMore,
  actions,
}: {
  sessions: StoredSession[];
  total: number;
  views: Record<string, SessionView>;
  currentId: string | null;
  filter: HistoryFilter;
  search: string;
  now: number;
  hasMore: boolean;
  loadingMore: boolean;
  onFilter: (f: HistoryFilter) => void;
  onSearch: (s: string) => void;
  onOpen: (id: string) => void;
  onLoadMore: () => void;
  actions: HistoryActions;
}) {
  const { t } = useTranslation();
  const [selecting, setSelecting] = useState(false);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const selectable = sessions.filter((s) => s.id !== currentId && views[s.id]?.status !== 'running' && views[s.id]?.status !== 'waiting').map((s) => s.id);
  const chosen = selectable.filter((id) => selected.has(id));
  const toggle = (id: string) =>
    setSelected((all) => {
      const next = new Set(all);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  return (
    <div className="chat-history" data-testid="chat-history">
      <div className="chat-history-head">
        <span className="chat-history-title">{t('chat.historyTitle')}</span>
        <button
          className="btn btn-ghost btn-sm"
          onClick={() => {
            setSelecting((on) => !on);
            setSelected(new Set());
          }}
        >
          {selecting ? t('chat.cancel') : t('chat.select')}
        </button>
      </div>
      <div className="chat-history-filters" role="tablist">
        {FILTERS.map((f) => (
          <button key={f} role="tab" aria-selected={filter === f} className={`chat-filter ${filter === f ? 'active' : ''}`} onClick={() => onFilter(f)}>
            {t(`chat.filter.${f}`)}
          </button>
        ))}
      </div>
      <input className="input" placeholder={t('chat.searchPlaceholder')} value={search} onChange={(e) => onSearch(e.target.value)} />
      {selecting && (
        <div className="chat-selection">
          <button className="btn btn-ghost btn-sm" onClick={() => setSelected(chosen.length === selectable.length ? new Set() : new Set(selectable))}>
            {chosen.length === selectable.length && selectable.length > 0 ? t('chat.deselectAll') : t('chat.selectAll')}
          </button>
          <span className="muted">{t('chat.selectedCount', { count: chosen.length })}</span>
          <button
            className="btn btn-sm btn-danger"
            disabled={chosen.length === 0}
            onClick={() =>
              void actions.onDeleteMany(chosen).then(() => {
                setSelected(new Set());
                setSelecting(false);
              })
            }
          >
            {t('chat.deleteSelected')}
          </button>
        </div>
      )}
      <div className="chat-history-list" role="list">
        {sessions.length === 0 && <div className="muted chat-history-empty">{total === 0 ? t('chat.noSessions') : t('chat.noMatches')}</div>}
        {sessions.map((s) => (
          <HistoryRow
            key={s.id}
            s={s}
            view={views[s.id]}
            current={s.id === currentId}
            now={now}
            selecting={selecting}
            selected={selected.has(s.id)}
            onToggle={() => toggle(s.id)}
            onOpen={() => onOpen(s.id)}
            actions={actions}
          />
        ))}
        {hasMore && (
          <button className="btn btn-ghost chat-load-more" data-testid="chat-load-more" disabled={loadingMore} onClick={onLoadMore}>
            {loadingMore ? t('chat.loadingMore') : t('chat.loadMore')}
          </button>
        )}
      </div>
    </div>
  );
}

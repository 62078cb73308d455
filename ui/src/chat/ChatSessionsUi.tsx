import { useTranslation } from 'react-i18next';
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
}) {
  const { t } = useTranslation();
  return (
    <div className="chat-history" data-testid="chat-history">
      <div className="chat-history-title">{t('chat.historyTitle')}</div>
      <div className="chat-history-filters" role="tablist">
        {FILTERS.map((f) => (
          <button key={f} role="tab" aria-selected={filter === f} className={`chat-filter ${filter === f ? 'active' : ''}`} onClick={() => onFilter(f)}>
            {t(`chat.filter.${f}`)}
          </button>
        ))}
      </div>
      <input className="input" placeholder={t('chat.searchPlaceholder')} value={search} onChange={(e) => onSearch(e.target.value)} />
      <div className="chat-history-list" role="list">
        {sessions.length === 0 && <div className="muted chat-history-empty">{total === 0 ? t('chat.noSessions') : t('chat.noMatches')}</div>}
        {sessions.map((s) => {
          const view = views[s.id];
          const status = view?.status ?? 'idle';
          const badge = SESSION_TYPE_BADGES[s.session_type];
          return (
            <button key={s.id} role="listitem" className={`chat-history-row ${s.id === currentId ? 'active' : ''}`} onClick={() => onOpen(s.id)}>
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
          );
        })}
        {hasMore && (
          <button className="btn btn-ghost chat-load-more" data-testid="chat-load-more" disabled={loadingMore} onClick={onLoadMore}>
            {loadingMore ? t('chat.loadingMore') : t('chat.loadMore')}
          </button>
        )}
      </div>
    </div>
  );
}

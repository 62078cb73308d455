import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { chatActions, indicatorCounts, longestWaiting, useSessionSummaries } from './chatSummary';
import { StatusDot } from './ChatSessionsUi';

/** The tab strip's note of chat sessions that run, wait or have unread output, with a menu to reach them. */
export function ChatTabIndicator({ onShowPanel }: { onShowPanel: () => void }) {
  const { t } = useTranslation();
  const summaries = useSessionSummaries();
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const counts = indicatorCounts(summaries);

  useEffect(() => {
    if (!open) return;
    const outside = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    const escape = (e: KeyboardEvent) => e.key === 'Escape' && setOpen(false);
    document.addEventListener('mousedown', outside);
    document.addEventListener('keydown', escape);
    return () => {
      document.removeEventListener('mousedown', outside);
      document.removeEventListener('keydown', escape);
    };
  }, [open]);

  if (!counts.shown) return null;
  const listed = summaries.filter((s) => s.status !== 'idle' || s.unread || s.current);
  const waitingId = longestWaiting(summaries);
  const openSession = (id: string) => {
    setOpen(false);
    onShowPanel();
    chatActions()?.openSession(id);
  };
  return (
    <div className="chat-indicator" ref={box}>
      <button className="chat-indicator-btn" data-testid="chat-indicator" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <span className="chat-indicator-ai">AI</span>
        {counts.running > 0 && <span className="chat-indicator-running">{t('chat.indicator.running', { count: counts.running })}</span>}
        {counts.waiting > 0 && <span className="chat-indicator-waiting">{t('chat.indicator.waiting', { count: counts.waiting })}</span>}
        {counts.unread && <span className="chat-dot chat-dot-unread" aria-label={t('chat.dock.unread')} />}
      </button>
      {open && (
        <div className="chat-indicator-menu" role="menu" data-testid="chat-indicator-menu">
          <div className="chat-indicator-title">{t('chat.indicator.title')}</div>
          {listed.length === 0 && <div className="muted chat-indicator-empty">{t('chat.indicator.empty')}</div>}
          {listed.map((s) => (
            <button key={s.sessionId} role="menuitem" className="chat-indicator-row" onClick={() => openSession(s.sessionId)}>
              <StatusDot status={s.status} unread={s.unread} />
              <span className="chat-indicator-row-title">{s.title}</span>
              {s.status !== 'idle' && s.statusText && <span className="muted chat-indicator-row-status">{s.statusText}</span>}
            </button>
          ))}
          <div className="menu-divider" />
          <button role="menuitem" disabled={!waitingId} onClick={() => waitingId && openSession(waitingId)}>
            {t('chat.indicator.oldestWaiting')}
          </button>
          <button
            role="menuitem"
            onClick={() => {
              setOpen(false);
              onShowPanel();
              chatActions()?.openHistory('all');
            }}
          >
            {t('chat.indicator.overview')}
          </button>
        </div>
      )}
    </div>
  );
}

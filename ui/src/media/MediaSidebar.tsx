import { useCallback, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { ListenerManager } from '../native/events';
import { entryTool, mediaService, statusTone, type MediaRecord } from './mediaService';

/** The Media Tools sidebar: generation records, newest first, refreshed when a job ends or changes. */
export function MediaSidebar({ onOpen }: { onOpen: (recordId: string, label: string) => void }) {
  const { t } = useTranslation();
  const [records, setRecords] = useState<MediaRecord[]>([]);
  const [error, setError] = useState<string | null>(null);
  const reload = useCallback(() => {
    mediaService
      .list(null)
      .then((rows) => {
        setRecords(rows);
        setError(null);
      })
      .catch((e: unknown) => {
        setRecords([]);
        setError(e instanceof Error ? e.message : String(e));
      });
  }, []);
  useEffect(() => {
    reload();
    const listeners = new ListenerManager();
    void listeners.add('media-complete', reload);
    void listeners.add('workspace-changed', reload);
    const timer = window.setInterval(reload, 5000);
    return () => {
      listeners.dispose();
      window.clearInterval(timer);
    };
  }, [reload]);
  if (error || records.length === 0)
    return <div className="media-sidebar-empty muted">{error ? t('media.sidebar.noWorkspace') : t('media.sidebar.empty')}</div>;
  return (
    <ul className="media-record-list" data-testid="media-records">
      {records.map((r) => {
        const tool = entryTool(r.entry);
        const label = r.title || r.sourceText.slice(0, 30) || r.id.slice(0, 8);
        return (
          <li key={r.id}>
            <button type="button" className="media-record-row" onClick={() => onOpen(r.id, label)}>
              <span className="media-record-title">{label}</span>
              <span className="media-record-meta">
                <span className="muted">{tool ? t(`media.tools.${tool}.label`) : r.entry}</span>
                <span className={`media-badge tone-${statusTone(r.status)}`}>
                  {t(`media.status.${['completed', 'running', 'failed', 'cancelled'].includes(r.status) ? r.status : 'pending'}`)}
                </span>
              </span>
            </button>
          </li>
        );
      })}
    </ul>
  );
}

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { openSettings } from '../app/shellContext';
import { errorText } from '../native/bridge';
import { ListenerManager } from '../native/events';
import { chatApi } from './chatApi';
import { ChatInteraction } from './ChatInteraction';
import {
  applyEvent,
  applyStatusChanged,
  displayTitle,
  emptyView,
  fromStored,
  startRequest,
  streamingAssistant,
  STREAM_EVENTS,
  userMessage,
  type ChatEvent,
  type ChatMessage,
  type SessionView,
  type StoredSession,
} from './chatModel';
import './chat.css';

const RENDERED_MESSAGES = 50;

// The chat window of the AI panel: the session history, the shown conversation and the composer.
export function ChatPanel({ workspace }: { workspace: string }) {
  const { t } = useTranslation();
  const [configured, setConfigured] = useState<boolean | null>(null);
  const [sessions, setSessions] = useState<StoredSession[]>([]);
  const [historyOpen, setHistoryOpen] = useState(false);
  const [search, setSearch] = useState('');
  const [currentId, setCurrentId] = useState<string | null>(null);
  const [views, setViews] = useState<Record<string, SessionView>>({});
  const [draft, setDraft] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [stopping, setStopping] = useState(false);
  const currentRef = useRef<string | null>(null);
  currentRef.current = currentId;
  const listRef = useRef<HTMLDivElement>(null);
  const loadSeq = useRef(0);

  const update = useCallback((sessionId: string, change: (view: SessionView) => SessionView) => {
    setViews((all) => ({ ...all, [sessionId]: change(all[sessionId] ?? emptyView(sessionId)) }));
  }, []);

  const reloadList = useCallback(async () => {
    const seq = ++loadSeq.current;
    try {
      const list = await chatApi.listSessions(workspace);
      if (seq !== loadSeq.current) return;
      setSessions(list);
      // Requests that run in the background (or began before this page loaded) show as running.
      const states = await chatApi.sessionStates().catch(() => []);
      for (const row of states)
        if (row.status === 'working')
          update(row.session_id, (view) =>
            view.status === 'running' || view.status === 'waiting' ? view : { ...view, status: 'running', statusText: row.status_text ?? '' },
          );
    } catch (e) {
      console.error('list_ai_sessions failed', e);
    }
  }, [workspace, update]);

  useEffect(() => {
    let gone = false;
    chatApi
      .config()
      .then((config) => {
        if (gone) return;
        const active = config.providers.find((p) => p.id === config.active_provider);
        setConfigured(!!active && (active.id.startsWith('rudevezivi-managed') || !!active.api_key));
      })
      .catch(() => !gone && setConfigured(false));
    return () => {
      gone = true;
    };
  }, []);

  useEffect(() => {
    if (configured) void reloadList();
  }, [configured, reloadList]);

  useEffect(() => {
    const listeners = new ListenerManager();
    for (const name of STREAM_EVENTS) {
      void listeners.add<Record<string, unknown>>(name, (payload) => {
        const event = { ...payload, kind: name } as unknown as ChatEvent;
        const sessionId = (payload.session_id as string) ?? currentRef.current;
        if (!sessionId) return;
        update(sessionId, (view) => applyEvent(view, event, sessionId === currentRef.current));
        if (name === 'ai-request-end') {
          if (sessionId === currentRef.current) setStopping(false);
          void reloadList();
        }
      });
    }
    void listeners.add<{ session_id: string; status: string }>('ai-status-changed', (payload) => {
      update(payload.session_id, (view) => applyStatusChanged(view, payload.status));
    });
    return () => listeners.dispose();
  }, [update, reloadList]);

  const current = currentId ? views[currentId] ?? emptyView(currentId) : null;
  const busy = !!current?.activeRequestId || current?.status === 'running' || current?.status === 'waiting';

  useEffect(() => {
    const list = listRef.current;
    if (list) list.scrollTop = list.scrollHeight;
  }, [current?.messages]);

  const openSession = async (id: string) => {
    setHistoryOpen(false);
    if (id === currentId) return;
    setError(null);
    try {
      if (!views[id]?.loaded) {
        const loaded = await chatApi.load(workspace, id);
        update(id, (view) => ({ ...view, loaded: true, messages: fromStored(loaded.messages), status: loaded.interrupted && view.status === 'idle' ? 'interrupted' : view.status }));
      }
      await chatApi.activate(id, workspace);
      setCurrentId(id);
      update(id, (view) => ({ ...view, unread: false, status: view.status === 'completed_unread' ? 'idle' : view.status }));
    } catch (e) {
      setError(t('chat.loadFailed', { error: errorText(e) }));
    }
  };

  const newSession = async (): Promise<string | null> => {
    try {
      const id = await chatApi.create(workspace);
      update(id, (view) => ({ ...view, loaded: true }));
      setCurrentId(id);
      setHistoryOpen(false);
      void reloadList();
      return id;
    } catch (e) {
      setError(t('chat.createFailed', { error: errorText(e) }));
      return null;
    }
  };

  const send = async () => {
    const text = draft.trim();
    if (busy || !text) return;
    setError(null);
    const id = currentId ?? (await newSession());
    if (!id) return;
    const user = userMessage(text);
    const assistant = streamingAssistant(t('chat.thinking'));
    update(id, (view) => ({ ...view, messages: [...view.messages, user, assistant], status: 'running' }));
    setDraft('');
    try {
      const reply = await chatApi.send(text, workspace, id);
      update(id, (view) => startRequest(view, reply.request_id, id === currentRef.current));
    } catch (e) {
      const message = errorText(e);
      update(id, (view) => ({ ...view, messages: view.messages.filter((m) => m.id !== user.id && m.id !== assistant.id), status: 'error', statusText: message }));
      setError(t('chat.sendFailed', { error: message }));
    }
  };

  const stop = async () => {
    if (!current?.activeRequestId || stopping) return;
    setStopping(true);
    try {
      await chatApi.cancel(current.sessionId);
    } catch (e) {
      setStopping(false);
      setError(t('chat.stopFailed', { error: errorText(e) }));
    }
  };

  const shownSessions = useMemo(() => {
    const q = search.trim().toLowerCase();
    return q ? sessions.filter((s) => s.title.toLowerCase().includes(q)) : sessions;
  }, [sessions, search]);

  if (configured === null) return <div className="chat-center muted">{t('chat.loadingConfig')}</div>;
  if (!configured)
    return (
      <div className="chat-center" data-testid="chat-not-configured">
        <div className="empty-title">{t('chat.notConfiguredTitle')}</div>
        <div className="empty-hint">{t('chat.notConfiguredHint')}</div>
        <button className="btn btn-primary" onClick={() => openSettings('ai-providers')}>
          {t('chat.configure')}
        </button>
      </div>
    );

  const title = currentId ? displayTitle(sessions.find((s) => s.id === currentId)?.title ?? '', t('chat.newChat')) : t('chat.newChat');
  const messages = current?.messages ?? [];
  const folded = Math.max(0, messages.length - RENDERED_MESSAGES);

  return (
    <div className="chat" data-testid="chat-panel">
      <div className="chat-toolbar">
        <span className="chat-title" title={title}>
          <StatusDot status={current?.status ?? 'idle'} unread={false} />
          {title}
        </span>
        <button className="btn btn-ghost chat-tool" aria-label={t('chat.history')} title={t('chat.history')} onClick={() => setHistoryOpen((o) => !o)}>
          ☰
        </button>
        <button className="btn btn-ghost chat-tool" aria-label={t('chat.newSession')} title={t('chat.newSession')} onClick={() => void newSession()}>
          +
        </button>
      </div>
      {historyOpen && (
        <div className="chat-history" data-testid="chat-history">
          <div className="chat-history-title">{t('chat.historyTitle')}</div>
          <input className="input" placeholder={t('chat.searchPlaceholder')} value={search} onChange={(e) => setSearch(e.target.value)} />
          <div className="chat-history-list" role="list">
            {shownSessions.length === 0 && <div className="muted chat-history-empty">{t('chat.noSessions')}</div>}
            {shownSessions.map((s) => {
              const view = views[s.id];
              return (
                <button key={s.id} role="listitem" className={`chat-history-row ${s.id === currentId ? 'active' : ''}`} onClick={() => void openSession(s.id)}>
                  <StatusDot status={view?.status ?? 'idle'} unread={!!view?.unread} />
                  <span className="chat-history-name">{displayTitle(s.title, t('chat.newChat'))}</span>
                  <span className="muted chat-history-count">{s.message_count}</span>
                </button>
              );
            })}
          </div>
        </div>
      )}
      <div className="chat-messages" ref={listRef} data-testid="chat-messages">
        {!currentId && (
          <div className="chat-center">
            <div className="empty-title">{t('chat.startTitle')}</div>
            <div className="empty-hint">{t('chat.startHint')}</div>
            <button className="btn btn-primary" onClick={() => void newSession()}>
              {t('chat.startButton')}
            </button>
          </div>
        )}
        {currentId && messages.length === 0 && <div className="chat-center muted">{t('chat.emptySession')}</div>}
        {folded > 0 && <div className="chat-folded muted">{t('chat.folded', { count: folded })}</div>}
        {messages.slice(folded).map((m) => (
          <MessageView key={m.id} message={m} />
        ))}
      </div>
      {error && (
        <div className="chat-error" role="alert">
          {error}
        </div>
      )}
      <ChatInteraction sessionId={currentId} workspace={workspace} />
      <div className="chat-composer">
        <textarea
          className="input chat-input"
          aria-label={t('chat.placeholder')}
          placeholder={t('chat.placeholder')}
          value={draft}
          disabled={busy}
          onChange={(e) => setDraft(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing && e.keyCode !== 229) {
              e.preventDefault();
              void send();
            }
          }}
        />
        {busy ? (
          <button className="btn chat-send" onClick={() => void stop()} disabled={stopping || !current?.activeRequestId} aria-label={t('chat.stop')}>
            {stopping ? t('chat.stopping') : t('chat.stop')}
          </button>
        ) : (
          <button className="btn btn-primary chat-send" onClick={() => void send()} disabled={!draft.trim()} aria-label={t('chat.send')}>
            {t('chat.send')}
          </button>
        )}
      </div>
    </div>
  );
}

function StatusDot({ status, unread }: { status: string; unread: boolean }) {
  return <span className={`chat-dot chat-dot-${unread ? 'unread' : status}`} aria-hidden />;
}

function MessageView({ message }: { message: ChatMessage }) {
  const { t } = useTranslation();
  if (message.role === 'user')
    return (
      <div className="chat-msg chat-msg-user" data-testid="chat-user-message">
        <div className="chat-bubble">{message.content}</div>
      </div>
    );
  const calls = new Map(message.toolCalls.map((c) => [c.id, c]));
  return (
    <div className="chat-msg chat-msg-assistant" data-testid="chat-assistant-message">
      {message.timeline.map((item) => {
        if (item.type === 'thinking')
          return (
            <details key={item.id} className="chat-thinking">
              <summary>{item.active ? t('chat.thinking') : t('chat.thinkingDone')}</summary>
              <div className="chat-thinking-text">{item.content}</div>
            </details>
          );
        if (item.type === 'tool') {
          const call = calls.get(item.toolCallId);
          if (!call) return null;
          const seconds = call.endTime ? ((call.endTime - call.startTime) / 1000).toFixed(1) + 's' : '';
          return (
            <details key={item.id} className={`chat-tool-call chat-tool-${call.status}`} data-testid="chat-tool-call">
              <summary>
                <span className="chat-tool-name">{call.tool}</span>
                <span className="chat-tool-action muted">{call.action}</span>
                <span className="chat-tool-state">{t(`chat.tool.${call.status}`)}</span>
                {seconds && <span className="muted">{seconds}</span>}
              </summary>
              {call.output && <pre className="chat-tool-output">{call.output}</pre>}
            </details>
          );
        }
        return (
          <div key={item.id} className="chat-text">
            {item.content}
          </div>
        );
      })}
      {message.timeline.length === 0 && message.content && <div className="chat-text">{message.content}</div>}
      {message.streaming && <div className="chat-status muted">{message.status ?? t('chat.thinking')}</div>}
      {message.status === 'interrupted' && <div className="chat-status muted">{t('chat.interrupted')}</div>}
      {message.status === 'error' && <div className="chat-status chat-status-error">{t('chat.failed')}</div>}
    </div>
  );
}

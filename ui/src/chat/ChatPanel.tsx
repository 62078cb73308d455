import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useChatToast } from '../app/services';
import { Modal } from '../app/Modal';
import { openSettings } from '../app/shellContext';
import { Icon } from '../frame/icons';
import { emit, errorText, invoke, openDialog, openWithSystem } from '../native/bridge';
import { ListenerManager } from '../native/events';
import { AttachmentTooLarge, isDeepSeek, MEDIA_TYPES, mediaTypeFor, pasteMediaType, toOutgoing, type ComposerAttachment } from './attachments';
import { chatApi } from './chatApi';
import { ChatInteraction } from './ChatInteraction';
import {
  applyEvent,
  applyStatusChanged,
  attachmentsFromStored,
  displayTitle,
  emptyView,
  fromStored,
  isInsufficientBalance,
  resendText,
  settleJustCompleted,
  startRequest,
  streamingAssistant,
  STREAM_EVENTS,
  userMessage,
  type AttachmentView,
  type ChatEvent,
  type SessionView,
  type StoredSession,
} from './chatModel';
import { dockSessions, filterHistory, mergePage, PAGE_SIZE, waitingSessions, type HistoryFilter } from './chatSessions';
import { ChatDock, HistoryPanel, StatusDot, type HistoryActions } from './ChatSessionsUi';
import { MessageView } from './MessageView';
import { publishSummaries, registerChatActions, type SessionSummary } from './chatSummary';
import { addToGroup, CARD_QUIET_MS, cardText, NotificationBook, OutcomeLedger, outcomeKey, routeOutcome, systemNotice, type OutcomeEntry, type OutcomeKind, type OutcomeRoute } from './outcomes';
import { ModeMenu, PERMISSION_MODES } from './ModeMenu';
import { consumeChatRequests, startChatRequestQueue } from './requestQueue';
import { dataBlockMessage, htmlPathQuery, planFor, type DataBlockRequest, type SessionPlan } from './sessionRequests';
import './chat.css';

const RENDERED_MESSAGES = 50;
const BOTTOM_SLACK = 32;
const LONG_TOAST = 8000;
// The hosted service's account page, where the managed-model token balance is recharged.
export const RECHARGE_URL = 'https://rudevezivi.com/account/recharge';

// The chat window of the AI panel: the session history and dock, the shown conversation and the composer.
export function ChatPanel({ workspace, visible = true, onShowPanel }: { workspace: string; visible?: boolean; onShowPanel?: () => void }) {
  const { t, i18n } = useTranslation();
  const toast = useChatToast();
  const [configured, setConfigured] = useState<boolean | null>(null);
  const [baseUrl, setBaseUrl] = useState<string | null>(null);
  const [sessions, setSessions] = useState<StoredSession[]>([]);
  const [hasMore, setHasMore] = useState(false);
  const [loadingMore, setLoadingMore] = useState(false);
  const [pageSize, setPageSize] = useState(PAGE_SIZE);
  const pageSizeRef = useRef(pageSize);
  pageSizeRef.current = pageSize;
  const [historyOpen, setHistoryOpen] = useState(false);
  const [filter, setFilter] = useState<HistoryFilter>('all');
  const [search, setSearch] = useState('');
  const [currentId, setCurrentId] = useState<string | null>(null);
  const [views, setViews] = useState<Record<string, SessionView>>({});
  const [draft, setDraft] = useState('');
  const [attachments, setAttachments] = useState<ComposerAttachment[]>([]);
  const [mode, setMode] = useState('default');
  const [stopping, setStopping] = useState(false);
  const [pill, setPill] = useState(0);
  const [balanceOpen, setBalanceOpen] = useState(false);
  const [dataBlock, setDataBlock] = useState<{ sessionId: string; mode: 'create' | 'edit'; name: string } | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const [listReady, setListReady] = useState(false);
  const currentRef = useRef<string | null>(null);
  currentRef.current = currentId;
  const viewsRef = useRef(views);
  viewsRef.current = views;
  const sessionsRef = useRef(sessions);
  sessionsRef.current = sessions;
  const listRef = useRef<HTMLDivElement>(null);
  const inputRef = useRef<HTMLTextAreaElement>(null);
  const atBottom = useRef(true);
  const selecting = useRef(false);
  const shownCount = useRef<{ id: string | null; count: number }>({ id: null, count: 0 });
  const restoreScroll = useRef<{ id: string; atBottom: boolean; scrollTop: number } | null>(null);
  const loadSeq = useRef(0);
  // Titles of sessions opened from outside the loaded page of the list.
  const [extraTitles, setExtraTitles] = useState<Record<string, string>>({});
  const workspaceRef = useRef(workspace);
  workspaceRef.current = workspace;
  const english = i18n.language?.toLowerCase().startsWith('en') ?? false;

  const update = useCallback((sessionId: string, change: (view: SessionView) => SessionView) => {
    setViews((all) => ({ ...all, [sessionId]: change(all[sessionId] ?? emptyView(sessionId)) }));
  }, []);

  // Outcomes of sessions the user is not looking at: told once per turn, as a card or a system notification.
  const visibleRef = useRef(visible);
  visibleRef.current = visible;
  const ledger = useRef(new OutcomeLedger());
  const book = useRef(new NotificationBook());
  const askedNotifications = useRef(false);
  const [cards, setCards] = useState<{ waiting: OutcomeEntry[]; done: OutcomeEntry[] }>({ waiting: [], done: [] });
  const cardTimers = useRef<{ waiting?: number; done?: number }>({});
  const titleRef = useRef<(id: string) => string>((id) => id);
  const outcomeOpenRef = useRef<(id: string) => void>(() => {});
  useEffect(
    () => () => {
      window.clearTimeout(cardTimers.current.waiting);
      window.clearTimeout(cardTimers.current.done);
    },
    [],
  );

  const notifySystem = useCallback(
    async (entry: OutcomeEntry) => {
      const facility = typeof window !== 'undefined' ? (window as any).Notification : undefined;
      if (!facility) return;
      if (facility.permission === 'default' && !askedNotifications.current) {
        askedNotifications.current = true;
        await Promise.resolve(facility.requestPermission()).catch(() => 'denied');
      }
      if (facility.permission !== 'granted') return;
      const id = book.current.add(entry.sessionId);
      const notice = systemNotice(entry, t);
      const shown = new facility(notice.title, { body: notice.body, tag: `rudevezivi-chat-${id}` });
      shown.onclick = () => {
        const sessionId = book.current.session(id);
        void invoke('show_main_window_command', {}).catch(() => {});
        window.focus();
        if (sessionId) {
          onShowPanel?.();
          outcomeOpenRef.current(sessionId);
        }
      };
    },
    [t, onShowPanel],
  );

  const tellOutcome = useCallback(
    (sessionId: string, kind: OutcomeKind, turn: string, detail: string): OutcomeRoute => {
      const listed = sessionsRef.current.find((s) => s.id === sessionId);
      if (listed && listed.workspace && workspaceRef.current && listed.workspace !== workspaceRef.current) return 'none';
      const key = outcomeKey(kind, sessionId, turn);
      if (!ledger.current.first(key)) return 'none';
      let route = routeOutcome(sessionId === currentRef.current, visibleRef.current, document.hasFocus());
      // Without a usable notification facility the card tells it instead.
      const facility = (window as any).Notification;
      if (route === 'system' && (!facility || facility.permission === 'denied')) route = 'card';
      const entry: OutcomeEntry = { key, sessionId, title: titleRef.current(sessionId), kind, detail, at: Date.now() };
      if (route === 'system') void notifySystem(entry).catch((e) => console.error('notification failed', e));
      if (route === 'card') {
        const group = kind === 'waiting' ? 'waiting' : 'done';
        setCards((all) => ({ ...all, [group]: addToGroup(all[group], entry) }));
        window.clearTimeout(cardTimers.current[group]);
        cardTimers.current[group] = window.setTimeout(() => setCards((all) => ({ ...all, [group]: [] })), CARD_QUIET_MS);
      }
      return route;
    },
    [notifySystem],
  );
  const tellRef = useRef(tellOutcome);
  tellRef.current = tellOutcome;

  const loadConfig = useCallback(async () => {
    try {
      const config = await chatApi.config();
      const active = config.providers.find((p) => p.id === config.active_provider);
      setConfigured(!!active && (active.id.startsWith('rudevezivi-managed') || !!active.api_key));
      setBaseUrl(active?.base_url ?? null);
    } catch (e) {
      console.error('get_ai_config failed', e);
      toast.error(t('chat.configLoadFailed'));
      setConfigured(false);
    }
  }, [t, toast]);

  const reloadList = useCallback(
    async (keep?: string | null, size = pageSizeRef.current) => {
      const seq = ++loadSeq.current;
      try {
        const list = await chatApi.listSessions(workspace, size, 0);
        if (seq !== loadSeq.current) return;
        setSessions(list);
        sessionsRef.current = list;
        setHasMore(list.length >= size);
        setListReady(true);
        const kept = keep ?? currentRef.current;
        if (kept && !list.some((s) => s.id === kept) && kept === currentRef.current && list.length < size) setCurrentId(null);
        // Requests that run in the background (or began before this page loaded).
        const states = await chatApi.sessionStates().catch(() => []);
        for (const row of states) {
          if (row.status !== 'working' && row.status !== 'waiting') continue;
          // A row read before its request ended must not bring the finished request back.
          update(row.session_id, (view) => (row.active_request_id && view.finished.includes(row.active_request_id) ? view : {
            ...view,
            status: row.status === 'waiting' ? 'waiting' : view.status === 'waiting' ? 'waiting' : 'running',
            statusText: row.status_text ?? view.statusText,
            activeRequestId: view.activeRequestId ?? row.active_request_id,
            startedAt: view.startedAt ?? row.started_at ?? undefined,
            waitingSince: row.waiting_since ?? view.waitingSince,
          }));
        }
      } catch (e) {
        console.error('list_ai_sessions failed', e);
      }
    },
    [workspace, update],
  );

  useEffect(() => {
    void loadConfig();
    const listeners = new ListenerManager();
    void listeners.add('ai-config-changed', () => void loadConfig());
    return () => listeners.dispose();
  }, [loadConfig]);

  // Another workspace: every view state, the shown session and the composer start over.
  useEffect(() => {
    setViews({});
    setCurrentId(null);
    setSessions([]);
    setHasMore(false);
    setPageSize(PAGE_SIZE);
    pageSizeRef.current = PAGE_SIZE;
    setMode('default');
    setAttachments([]);
    setDraft('');
    setDataBlock(null);
    setHistoryOpen(false);
    setListReady(false);
    setExtraTitles({});
  }, [workspace]);

  useEffect(() => {
    if (configured) void reloadList(null, PAGE_SIZE);
  }, [configured, reloadList]);

  const syncMode = useCallback(async (sessionId: string) => {
    try {
      const value = await chatApi.getMode(sessionId);
      if (currentRef.current === sessionId) setMode(PERMISSION_MODES.some((m) => m.id === value) ? value : 'default');
    } catch {
      if (currentRef.current === sessionId) setMode('default');
    }
  }, []);

  const finishRequest = useCallback(
    (sessionId: string, event: ChatEvent, notified: boolean) => {
      if (event.kind !== 'ai-request-end') return;
      const shown = sessionId === currentRef.current;
      if (shown) setStopping(false);
      if (event.result === 'error' && isInsufficientBalance(event.error)) setBalanceOpen(true);
      else if (event.result === 'error' && shown && event.error && !notified) toast.error(event.error, LONG_TOAST);
      if (shown && dataBlock?.sessionId === sessionId) void emit('rudevezivi-data-block-cards-changed', { sessionId }).catch(() => {});
      void reloadList();
    },
    [toast, reloadList, dataBlock],
  );
  const finishRef = useRef(finishRequest);
  finishRef.current = finishRequest;

  // Stream events of every session, routed by session id.
  useEffect(() => {
    const listeners = new ListenerManager();
    for (const name of STREAM_EVENTS) {
      void listeners.add<Record<string, unknown>>(name, (payload) => {
        const event = { ...payload, kind: name } as unknown as ChatEvent;
        const sessionId = (payload.session_id as string) ?? currentRef.current;
        if (!sessionId) return;
        update(sessionId, (view) => applyEvent(view, event, sessionId === currentRef.current));
        if (name === 'ai-request-end') {
          const end = event as Extract<ChatEvent, { kind: 'ai-request-end' }>;
          let route: OutcomeRoute = 'none';
          if (end.result === 'error') route = tellRef.current(sessionId, 'error', end.request_id, end.error ?? '');
          else if (end.result !== 'cancelled') route = tellRef.current(sessionId, 'completed', end.request_id, end.final_text ?? '');
          finishRef.current(sessionId, event, route !== 'none');
        }
      });
    }
    void listeners.add<{ session_id: string; status: string }>('ai-status-changed', (payload) => {
      update(payload.session_id, (view) => applyStatusChanged(view, payload.status));
    });
    void listeners.add<{ session_id?: string; permission_id?: string; tool?: string; action?: string }>('permission-request', (payload) => {
      const id = payload.session_id ?? currentRef.current;
      if (id && payload.permission_id) tellRef.current(id, 'waiting', payload.permission_id, [payload.tool, payload.action].filter(Boolean).join(' '));
      if (id) update(id, (view) => ({ ...view, status: 'waiting', waitingKind: 'permission', statusText: 'Waiting for permission', waitingSince: view.waitingSince ?? Date.now() }));
    });
    void listeners.add<{ session_id?: string; created_at?: number; event_id?: string; question?: string }>('ai-ask-user-question', (payload) => {
      const id = payload.session_id ?? currentRef.current;
      if (id && payload.event_id) tellRef.current(id, 'waiting', payload.event_id, payload.question ?? '');
      const at = payload.created_at ? (payload.created_at < 1e12 ? payload.created_at * 1000 : payload.created_at) : Date.now();
      if (id) update(id, (view) => ({ ...view, status: 'waiting', waitingKind: 'question', waitingSince: at }));
    });
    return () => listeners.dispose();
  }, [update]);

  // The clock of running sessions and question countdowns; just-completed sessions settle to idle.
  const ticking = Object.values(views).some((v) => v.status === 'running' || v.status === 'just_completed' || (v.status === 'waiting' && v.waitingKind === 'question'));
  useEffect(() => {
    if (!ticking) return;
    const timer = window.setInterval(() => {
      const at = Date.now();
      setNow(at);
      setViews((all) => {
        let changed = false;
        const next = { ...all };
        for (const [id, v] of Object.entries(all)) {
          const settled = settleJustCompleted(v, at);
          if (settled !== v) {
            next[id] = settled;
            changed = true;
          }
        }
        return changed ? next : all;
      });
    }, 1000);
    return () => window.clearInterval(timer);
  }, [ticking]);

  const current = currentId ? views[currentId] ?? emptyView(currentId) : null;
  const busy = !!current?.activeRequestId || current?.status === 'running' || current?.status === 'waiting';
  const messages = current?.messages ?? [];

  // Scrolling: follow new output while at the bottom; count arrivals otherwise.
  useEffect(() => {
    const list = listRef.current;
    const count = messages.length;
    const last = shownCount.current;
    shownCount.current = { id: currentId, count };
    if (!list) return;
    const restore = restoreScroll.current;
    if (restore && restore.id === currentId) {
      restoreScroll.current = null;
      if (restore.atBottom) list.scrollTop = list.scrollHeight;
      else list.scrollTop = restore.scrollTop;
      atBottom.current = restore.atBottom;
      return;
    }
    if (last.id !== currentId) {
      list.scrollTop = list.scrollHeight;
      atBottom.current = true;
      return;
    }
    const grew = count - last.count;
    if (atBottom.current) {
      if (!selecting.current && !hasSelectionIn(list)) list.scrollTo?.({ top: list.scrollHeight, behavior: 'smooth' });
    } else if (grew > 0) {
      setPill((p) => p + grew);
    }
  }, [messages, currentId]);

  // The composer grows with its text (up to the height its style allows).
  useEffect(() => {
    const input = inputRef.current;
    if (!input) return;
    input.style.height = 'auto';
    input.style.height = `${input.scrollHeight + 2}px`;
  }, [draft]);

  const onScroll = () => {
    const list = listRef.current;
    if (!list) return;
    atBottom.current = list.scrollHeight - list.scrollTop - list.clientHeight <= BOTTOM_SLACK;
    if (atBottom.current) setPill(0);
  };
  const toEnd = () => {
    const list = listRef.current;
    if (list) list.scrollTo?.({ top: list.scrollHeight, behavior: 'smooth' });
    atBottom.current = true;
    setPill(0);
  };

  const saveCurrentView = () => {
    const id = currentRef.current;
    const list = listRef.current;
    if (!id) return;
    update(id, (view) => ({ ...view, draft, scrollTop: list?.scrollTop ?? 0, atBottom: atBottom.current, seenCount: view.messages.length }));
  };

  const showSession = (id: string, target: SessionView) => {
    setCurrentId(id);
    setDraft(target.draft ?? '');
    setAttachments([]);
    const arrived = Math.max(0, target.messages.length - (target.seenCount ?? target.messages.length));
    const wasAtBottom = target.atBottom ?? true;
    restoreScroll.current = { id, atBottom: wasAtBottom, scrollTop: target.scrollTop ?? 0 };
    setPill(wasAtBottom ? 0 : Math.max(arrived, target.unread ? 1 : 0));
    update(id, (view) => ({ ...view, unread: false, status: view.status === 'completed_unread' ? 'idle' : view.status }));
    void syncMode(id);
  };

  const resetWindow = () => {
    setViews({});
    setCurrentId(null);
    setMode('default');
    setDraft('');
    setAttachments([]);
  };

  const openSession = async (id: string): Promise<boolean> => {
    setHistoryOpen(false);
    if (id === currentRef.current) return true;
    const previous = currentRef.current;
    saveCurrentView();
    let target = viewsRef.current[id] ?? emptyView(id);
    if (!target.loaded) {
      try {
        const loaded = await chatApi.load(workspace, id);
        const storedTitle = loaded.session?.title;
        if (typeof storedTitle === 'string') setExtraTitles((all) => ({ ...all, [id]: storedTitle }));
        const live = target.status === 'running' || target.status === 'waiting';
        let stored = fromStored(loaded.messages);
        if (loaded.interrupted && !live) {
          const lastAssistant = stored.map((m) => m.role).lastIndexOf('assistant');
          if (lastAssistant >= 0) stored = stored.map((m, i) => (i === lastAssistant ? { ...m, status: 'interrupted' } : m));
        }
        // A turn still running here keeps streaming into its stored, unfinished answer.
        const last = stored[stored.length - 1];
        if (live && target.activeRequestId && last?.role === 'assistant' && !['completed', 'cancelled', 'error', 'interrupted'].includes(last.status ?? ''))
          stored = [...stored.slice(0, -1), { ...last, streaming: true }];
        target = { ...target, loaded: true, messages: stored, status: loaded.interrupted && !live ? 'interrupted' : target.status };
        const loadedView = target;
        update(id, (view) => ({ ...loadedView, status: view.status === 'running' || view.status === 'waiting' ? view.status : loadedView.status, activeRequestId: view.activeRequestId, startedAt: view.startedAt, pendingEvents: view.pendingEvents }));
      } catch (e) {
        const message = errorText(e);
        console.error('load_ai_session failed', e);
        if (message.includes('Failed to load AI session metadata: Query returned no rows')) {
          resetWindow();
          void reloadList(null);
          toast.warning(t('chat.sessionNotFound'));
        } else toast.error(t('chat.loadFailed', { error: message }));
        return false;
      }
    }
    try {
      await chatApi.activate(id, workspace);
    } catch (e) {
      const message = errorText(e);
      if (previous && previous !== id) {
        setCurrentId(previous);
        toast.error(t('chat.activateRestored', { error: message }), LONG_TOAST);
        return false;
      }
      showSession(id, target);
      toast.error(t('chat.activateNoPrevious', { error: message }), LONG_TOAST);
      return false;
    }
    showSession(id, target);
    void reloadList(id, pageSize);
    return true;
  };

  const newSession = async (type = 'general', templateId: string | null = null, failedKey = 'chat.createFailed'): Promise<string | null> => {
    try {
      const id = await chatApi.create(workspace, type, templateId);
      saveCurrentView();
      update(id, (view) => ({ ...view, loaded: true }));
      setCurrentId(id);
      setDraft('');
      setPill(0);
      setHistoryOpen(false);
      void reloadList(id, pageSize);
      void syncMode(id);
      window.setTimeout(() => inputRef.current?.focus(), 0);
      return id;
    } catch (e) {
      toast.error(t(failedKey, { error: errorText(e) }));
      return null;
    }
  };

  // Steps common to every send: the two new messages, the command, the request id or the failure.
  const deliver = async (id: string, text: string, outgoing: Awaited<ReturnType<typeof toOutgoing>> | null, shownAttachments?: AttachmentView[]) => {
    const content = text.trim() || (shownAttachments ?? []).map((a) => a.name).join('、');
    const user = userMessage(content, shownAttachments);
    const assistant = streamingAssistant('Thinking');
    update(id, (view) => ({ ...view, messages: [...view.messages, user, assistant], status: 'running', startedAt: Date.now() }));
    atBottom.current = true;
    setPill(0);
    try {
      const reply = await chatApi.send(text.trim(), workspace, id, outgoing && outgoing.length > 0 ? outgoing : null);
      const stored = attachmentsFromStored(reply.attachments);
      update(id, (view) => {
        const next = startRequest(view, reply.request_id, id === currentRef.current);
        if (!stored) return next;
        return { ...next, messages: next.messages.map((m) => (m.id === user.id ? { ...m, attachments: (m.attachments ?? []).map((a, i) => ({ ...a, ...stored[i] })) } : m)) };
      });
      return true;
    } catch (e) {
      const message = errorText(e);
      console.error('send_ai_message failed', e);
      update(id, (view) => ({ ...view, messages: view.messages.filter((m) => m.id !== user.id && m.id !== assistant.id), status: 'error', statusText: message }));
      if (isInsufficientBalance(message)) setBalanceOpen(true);
      else toast.error(t('chat.sendFailed', { error: message }), LONG_TOAST);
      return false;
    }
  };

  const send = async (override?: string) => {
    const text = override ?? draft;
    const files = override === undefined ? attachments : [];
    if (busy || (!text.trim() && files.length === 0)) return;
    if (!configured) return toast.error(t('chat.configureFirst'));
    if (!workspace) return toast.error(t('chat.selectWorkspace'));
    const id = currentId ?? (await newSession());
    if (!id) return;
    let outgoing: Awaited<ReturnType<typeof toOutgoing>> = [];
    try {
      outgoing = await toOutgoing(files);
    } catch (e) {
      if (e instanceof AttachmentTooLarge) toast.error(t('chat.attachmentTooLarge', { name: e.fileName }), LONG_TOAST);
      else toast.error(t('chat.attachmentReadFailed', { error: errorText(e) }), LONG_TOAST);
      return;
    }
    const shown: AttachmentView[] = files.map((f) => ({ id: f.id, name: f.name, mediaType: f.mediaType, absPath: f.path }));
    if (override === undefined) {
      setDraft('');
      setAttachments([]);
    }
    await deliver(id, text, outgoing, shown.length > 0 ? shown : undefined);
  };

  const sendRef = useRef(send);
  sendRef.current = send;
  const resendRef = useCallback((text: string) => void sendRef.current(text), []);

  const stop = async () => {
    if (!current?.activeRequestId || stopping) return;
    setStopping(true);
    toast.info(t('chat.stoppingToast'));
    try {
      await chatApi.cancel(current.sessionId);
    } catch (e) {
      setStopping(false);
      toast.error(t('chat.stopFailed', { error: errorText(e) }));
    }
  };

  const chooseMode = async (next: string) => {
    if (!currentId || next === mode) return;
    try {
      await chatApi.setMode(currentId, next);
      const read = await chatApi.getMode(currentId).catch(() => next);
      setMode(read);
      const label = PERMISSION_MODES.find((m) => m.id === read)?.key ?? 'default';
      toast.success(t('chat.mode.switched', { mode: t(`chat.mode.${label}.label`) }));
    } catch (e) {
      console.error('set_permission_mode_v2 failed', e);
      toast.error(t('chat.mode.switchFailed'));
    }
  };

  const addPicked = async () => {
    try {
      const picked = await openDialog({ multiple: true, title: t('chat.addFile'), filters: [{ name: t('chat.attachmentFilter'), extensions: Object.keys(MEDIA_TYPES) }] });
      const paths = picked === null ? [] : Array.isArray(picked) ? picked : [picked];
      const accepted: ComposerAttachment[] = [];
      const refused: string[] = [];
      for (const path of paths) {
        const name = path.split(/[\\/]/).pop() ?? path;
        const type = mediaTypeFor(name);
        if (type) accepted.push({ id: crypto.randomUUID(), name, mediaType: type, path });
        else refused.push(name);
      }
      if (refused.length > 0) toast.error(t('chat.toast.unsupportedFileFormat', { files: refused.join(english ? ', ' : '、') }), LONG_TOAST);
      if (accepted.length > 0) setAttachments((all) => [...all, ...accepted]);
    } catch (e) {
      toast.error(t('chat.attachmentReadFailed', { error: errorText(e) }), LONG_TOAST);
    }
  };

  const onPaste = (e: React.ClipboardEvent) => {
    const files = Array.from(e.clipboardData?.files ?? []);
    if (files.length === 0) return;
    e.preventDefault();
    const accepted: ComposerAttachment[] = [];
    const refused: string[] = [];
    for (const file of files) {
      const type = pasteMediaType(file.name, file.type);
      if (type) accepted.push({ id: crypto.randomUUID(), name: file.name || 'pasted-image.png', mediaType: type, file });
      else refused.push(file.name || file.type);
    }
    if (refused.length > 0) toast.error(t('chat.unsupportedPaste', { unsupported: refused.join(english ? ', ' : '、') }), LONG_TOAST);
    if (accepted.length > 0) setAttachments((all) => [...all, ...accepted]);
  };

  // Sessions other screens start: create or reuse, show it, then send the first message.
  const startFromPlan = async (plan: SessionPlan) => {
    const dir = await chatApi.currentWorkspace().catch(() => workspaceRef.current);
    if (!dir) return toast.error(t('chat.selectWorkspace'));
    if (plan.reuseLatest) {
      const latest = sessionsRef.current.find((s) => s.session_type === plan.sessionType);
      if (latest && (await openSession(latest.id))) {
        if (plan.mode) await chatApi.setMode(latest.id, plan.mode).then(() => setMode(plan.mode!)).catch((e) => console.error('set_permission_mode_v2 failed', e));
        return;
      }
    }
    if (plan.resumeTask && plan.taskId) {
      const found = await chatApi.findMonetizeSession(dir, plan.taskId).catch(() => null);
      if (found && (await openSession(found))) return;
    }
    const id = await newSession(plan.sessionType, plan.templateId ?? null, plan.createFailedKey);
    if (!id) return;
    if (plan.title) await chatApi.rename(dir, id, plan.title).catch((e) => console.error('update_ai_session_title failed', e));
    if (plan.mode) {
      const m = plan.mode;
      await chatApi.setMode(id, m).then(() => currentRef.current === id && setMode(m)).catch((e) => console.error('set_permission_mode_v2 failed', e));
    }
    void reloadList(id, pageSize);
    if (plan.firstMessage) await deliver(id, plan.firstMessage, null);
  };

  const startDataBlock = async (req: DataBlockRequest) => {
    const dir = await chatApi.currentWorkspace().catch(() => workspaceRef.current);
    if (!dir) return toast.error(t('chat.selectWorkspace'));
    let htmlPath: string | null = null;
    if (req.mode === 'edit' && req.blockId) {
      try {
        await chatApi.cardCatalog();
        const rows = (await chatApi.queryBlockDb(req.blockId, htmlPathQuery(req.blockId))) as any;
        const first = Array.isArray(rows) ? rows[0] : Array.isArray(rows?.rows) ? rows.rows[0] : null;
        const value = first ? (Array.isArray(first) ? first[0] : first.html_entry_path) : null;
        htmlPath = typeof value === 'string' && value ? value : null;
      } catch (e) {
        console.error('data block lookup failed', e);
      }
    }
    const name = req.mode === 'create' ? t('chat.dataBlock.namingPending') : req.blockName ?? '';
    const message = dataBlockMessage(req, { english, workspace: dir, dataDir: '~/.rudevezivi', htmlPath });
    const id = await newSession('data_block', null, 'chat.dataBlock.createFailed');
    if (!id) return;
    setDataBlock({ sessionId: id, mode: req.mode, name });
    await chatApi.rename(dir, id, `Data Block Development-${name}`).catch((e) => console.error('update_ai_session_title failed', e));
    void reloadList(id, pageSize);
    await deliver(id, message, null);
  };

  const handlers = useRef({ startFromPlan, startDataBlock, openSession });
  handlers.current = { startFromPlan, startDataBlock, openSession };
  // Requests of other screens, taken once the list is there (a product guide reuses the newest one).
  useEffect(() => {
    startChatRequestQueue();
    if (!configured || !listReady) return;
    return consumeChatRequests(({ name, payload }) => {
      if (name === 'rudevezivi-data-block-new-session') {
        const req = payload as unknown as DataBlockRequest;
        if (req.mode === 'create' || req.mode === 'edit') void handlers.current.startDataBlock(req);
        return;
      }
      if (name === 'rudevezivi-chat-focus-request') {
        const id = payload.sessionId;
        if (typeof id !== 'string') return;
        void handlers.current.openSession(id).then(() => {
          listRef.current?.scrollTo?.({ top: listRef.current.scrollHeight });
          inputRef.current?.focus();
        });
        return;
      }
      const plan = planFor(name, payload, t);
      if (plan) void handlers.current.startFromPlan(plan);
    });
  }, [configured, listReady, t]);

  useEffect(() => {
    const listeners = new ListenerManager();
    const closeHistory = () => setHistoryOpen(false);
    void listeners.add('rudevezivi-ai-panel-reopened', closeHistory);
    void listeners.add('animation-project-deleted', () => void reloadList());
    window.addEventListener('rudevezivi-ai-panel-reopened', closeHistory);
    return () => {
      listeners.dispose();
      window.removeEventListener('rudevezivi-ai-panel-reopened', closeHistory);
    };
  }, [reloadList]);

  const loadMore = async () => {
    if (loadingMore) return;
    setLoadingMore(true);
    try {
      const page = await chatApi.listSessions(workspace, PAGE_SIZE, sessions.length);
      const merged = mergePage(sessionsRef.current, page);
      setSessions(merged.sessions);
      setHasMore(merged.hasMore);
      setPageSize((n) => n + PAGE_SIZE);
    } catch (e) {
      console.error('list_ai_sessions failed', e);
    } finally {
      setLoadingMore(false);
    }
  };

  const dropSession = (id: string) => {
    setViews((all) => {
      const next = { ...all };
      delete next[id];
      return next;
    });
    if (currentRef.current === id) {
      setCurrentId(null);
      setMode('default');
      setDraft('');
    }
  };

  const historyActions: HistoryActions = {
    onRename: async (id, title) => {
      try {
        await chatApi.rename(workspace, id, title);
      } catch (e) {
        toast.error(t('chat.renameFailed', { error: errorText(e) }));
      }
      await reloadList(undefined, pageSize);
    },
    onDelete: async (id) => {
      try {
        await chatApi.remove(workspace, id);
      } catch (e) {
        toast.error(t('chat.deleteFailed', { error: errorText(e) }));
        return;
      }
      dropSession(id);
      await reloadList(undefined, pageSize);
      await chatApi.invalidateSnapshot().catch(() => {});
      toast.success(t('chat.deleted'));
    },
    onDeleteMany: async (ids) => {
      const answer = await toast.confirm({ title: t('chat.deleteManyTitle', { count: ids.length }), message: t('chat.deleteManyMessage'), danger: true, confirmText: t('chat.deleteSelected'), cancelText: t('chat.cancel') });
      if (!(typeof answer === 'boolean' ? answer : answer.confirmed)) return;
      let removed = 0;
      const failures: string[] = [];
      for (const id of ids) {
        try {
          await chatApi.remove(workspace, id);
          dropSession(id);
          removed += 1;
        } catch (e) {
          failures.push(errorText(e));
        }
      }
      await reloadList(undefined, pageSize);
      await chatApi.invalidateSnapshot().catch(() => {});
      if (failures.length === 0) toast.success(t('chat.deletedMany', { count: removed }));
      else toast.error(t('chat.deletedSome', { removed, failed: failures.length, reason: failures[0] }), LONG_TOAST);
    },
  };

  // The pending permission read back for a session: it waits on it, or no longer waits on one.
  const restorePermission = useCallback(
    (id: string, oldest: { created_at: number } | null) =>
      update(id, (view) => {
        if (oldest) {
          const at = oldest.created_at < 1e12 ? oldest.created_at * 1000 : oldest.created_at;
          return { ...view, status: 'waiting', waitingKind: 'permission', statusText: 'Waiting for permission', waitingSince: view.waitingSince ?? at };
        }
        if (view.status !== 'waiting' || view.waitingKind !== 'permission') return view;
        return { ...view, status: view.activeRequestId ? 'running' : 'idle', waitingKind: undefined, waitingSince: undefined };
      }),
    [update],
  );

  const dockIds = useMemo(() => dockSessions(sessions, views), [sessions, views]);
  const waiting = useMemo(() => waitingSessions(views), [views]);
  const shownSessions = useMemo(() => filterHistory(sessions, views, filter, search).slice(0, pageSize), [sessions, views, filter, search, pageSize]);
  const titleOf = useCallback(
    (id: string) => displayTitle(sessions.find((s) => s.id === id)?.title ?? extraTitles[id] ?? '', t('chat.newChat')),
    [sessions, extraTitles, t],
  );
  titleRef.current = titleOf;
  outcomeOpenRef.current = (id) => void openSession(id);

  // The layout's view of the sessions (tab-strip indicator) and its ways back in.
  useEffect(() => {
    const ids = new Set(Object.keys(views).filter((id) => views[id].status !== 'idle' || views[id].unread));
    if (currentId) ids.add(currentId);
    const list: SessionSummary[] = [...ids].map((id) => {
      const v = views[id] ?? emptyView(id);
      return {
        sessionId: id,
        title: titleOf(id),
        status: v.status,
        statusText: v.statusText,
        startedAt: v.startedAt,
        waitingSince: v.waitingSince,
        waitingKind: v.waitingKind,
        unread: v.unread,
        sessionType: sessions.find((s) => s.id === id)?.session_type ?? 'general',
        current: id === currentId,
      };
    });
    publishSummaries(list);
  }, [views, currentId, sessions, titleOf]);
  useEffect(() => () => publishSummaries([]), []);
  useEffect(() => {
    registerChatActions({
      openSession: (id) => outcomeOpenRef.current(id),
      openHistory: (f) => {
        setFilter(f);
        setHistoryOpen(true);
      },
    });
    return () => registerChatActions(null);
  }, []);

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

  const title = currentId ? titleOf(currentId) : t('chat.newChat');
  const folded = Math.max(0, messages.length - RENDERED_MESSAGES);
  const openHistory = (f: HistoryFilter) => {
    setFilter(f);
    setHistoryOpen(true);
  };

  return (
    <div className="chat" data-testid="chat-panel">
      <div className="chat-toolbar">
        <span className="chat-title" title={title}>
          <StatusDot status={current?.status ?? 'idle'} unread={false} />
          {dataBlock && dataBlock.sessionId === currentId ? (
            <span className="chat-datablock-head">
              {t('chat.dataBlock.title')} · {t(`chat.dataBlock.${dataBlock.mode}`)} · {dataBlock.name}
            </span>
          ) : (
            title
          )}
        </span>
        {waiting.length > 0 && (
          <button className="btn btn-ghost chat-waiting" data-testid="chat-waiting" onClick={() => void openSession(waiting[0])}>
            {t('chat.waitingCount', { count: waiting.length })}
          </button>
        )}
        <button className="btn btn-ghost chat-tool" aria-label={t('chat.history')} title={t('chat.history')} onClick={() => (historyOpen ? setHistoryOpen(false) : openHistory('all'))}>
          ☰
        </button>
        <button className="btn btn-ghost chat-tool" aria-label={t('chat.newSession')} title={t('chat.newSession')} onClick={() => void newSession()}>
          +
        </button>
      </div>
      {dockIds.length > 0 && <ChatDock ids={dockIds} views={views} titleOf={titleOf} currentId={currentId} now={now} onOpen={(id) => void openSession(id)} onMore={() => openHistory('needs_attention')} />}
      {historyOpen && (
        <HistoryPanel
          sessions={shownSessions}
          total={sessions.length}
          views={views}
          currentId={currentId}
          filter={filter}
          search={search}
          now={now}
          hasMore={hasMore}
          loadingMore={loadingMore}
          onFilter={setFilter}
          onSearch={setSearch}
          onOpen={(id) => void openSession(id)}
          onLoadMore={() => void loadMore()}
          actions={historyActions}
        />
      )}
      <div
        className="chat-messages"
        ref={listRef}
        data-testid="chat-messages"
        onScroll={onScroll}
        onMouseDown={() => (selecting.current = true)}
        onMouseUp={() => (selecting.current = false)}
        onMouseLeave={() => (selecting.current = false)}
      >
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
        {messages.slice(folded).map((m, i) => (
          <MessageView key={m.id} message={m} resend={m.status === 'interrupted' ? resendText(messages, folded + i) : null} busy={busy} onResend={resendRef} />
        ))}
      </div>
      {pill > 0 && (
        <button className="chat-pill" data-testid="chat-new-messages" onClick={toEnd}>
          {t('chat.newMessages', { count: pill })}
        </button>
      )}
      {/* The dialogs belong to the shown panel; a hidden one reads the pending prompts again when shown. */}
      {visible && <ChatInteraction sessionId={currentId} workspace={workspace} onPermissionsRead={restorePermission} />}
      <div className="chat-composer">
        {attachments.length > 0 && (
          <div className="chat-attachments" data-testid="chat-attachments">
            {attachments.map((a) => (
              <span key={a.id} className="chat-attachment-chip" title={a.name}>
                {a.mediaType.startsWith('image/') ? <Icon.fileImage size={13} /> : <Icon.file size={13} />}
                <span className="chat-attachment-name">{a.name}</span>
                <button className="icon-btn" aria-label={t('chat.removeAttachment', { name: a.name })} onClick={() => setAttachments((all) => all.filter((x) => x.id !== a.id))}>
                  ×
                </button>
              </span>
            ))}
          </div>
        )}
        {attachments.length > 0 && isDeepSeek(baseUrl) && <div className="chat-warning">{t('chat.deepseekWarning')}</div>}
        <textarea
          ref={inputRef}
          className="input chat-input"
          aria-label={t('chat.placeholder')}
          placeholder={currentId ? t('chat.placeholder') : t('chat.placeholderNoSession')}
          value={draft}
          disabled={busy}
          onChange={(e) => setDraft(e.target.value)}
          onPaste={onPaste}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing && e.keyCode !== 229) {
              e.preventDefault();
              void send();
            }
          }}
        />
        <div className="chat-composer-row">
          <button className="btn btn-ghost btn-sm" onClick={() => void addPicked()} disabled={busy || !currentId} data-testid="chat-add-file">
            {t('chat.addFile')}
          </button>
          {currentId && workspace && <ModeMenu mode={mode} onChoose={(m) => void chooseMode(m)} />}
          <span className="chat-composer-spacer" />
          {busy ? (
            <button className="btn chat-send" onClick={() => void stop()} disabled={stopping || !current?.activeRequestId} aria-label={t('chat.stop')}>
              {stopping ? t('chat.stopping') : t('chat.stop')}
            </button>
          ) : (
            <button className="btn btn-primary chat-send" onClick={() => void send()} disabled={!draft.trim() && attachments.length === 0} aria-label={t('chat.send')}>
              {t('chat.send')}
            </button>
          )}
        </div>
      </div>
      {(cards.waiting.length > 0 || cards.done.length > 0) && (
        <div className="chat-outcome-cards" data-testid="chat-outcome-cards">
          {(['waiting', 'done'] as const).map((group) => {
            const entries = cards[group];
            if (entries.length === 0) return null;
            return (
              <div key={group} className="chat-outcome-card" data-testid={`chat-outcome-${group}`}>
                <span className="chat-outcome-card-text">{cardText(entries, t)}</span>
                <button
                  className="btn btn-sm"
                  onClick={() => {
                    setCards((all) => ({ ...all, [group]: [] }));
                    if (entries.length === 1) void openSession(entries[0].sessionId);
                    else openHistory('needs_attention');
                  }}
                >
                  {t('chat.outcome.view')}
                </button>
                <button className="icon-btn" aria-label={t('chat.outcome.close')} onClick={() => setCards((all) => ({ ...all, [group]: [] }))}>
                  ×
                </button>
              </div>
            );
          })}
        </div>
      )}
      {balanceOpen && visible && (
        <Modal title={t('chat.balance.title')} onClose={() => setBalanceOpen(false)} closeLabel={t('chat.balance.cancel')}>
          <p data-testid="chat-balance">{t('chat.balance.message')}</p>
          <div className="dialog-actions">
            <button className="btn" onClick={() => setBalanceOpen(false)}>
              {t('chat.balance.cancel')}
            </button>
            <button
              className="btn btn-primary"
              onClick={() => {
                setBalanceOpen(false);
                void openWithSystem(RECHARGE_URL).catch((e) => console.error('open recharge page failed', e));
              }}
            >
              {t('chat.balance.recharge')}
            </button>
          </div>
        </Modal>
      )}
    </div>
  );
}

function hasSelectionIn(list: HTMLElement): boolean {
  const selection = window.getSelection?.();
  return !!selection && !selection.isCollapsed && !!selection.anchorNode && list.contains(selection.anchorNode);
}

// The chat window's state: sessions, their view state and the way stream events of the native
// chat host change a conversation. Pure functions, so they can be tested without a window.
import { isRetryText } from './streamRules';

export type SessionStatus = 'idle' | 'running' | 'waiting' | 'just_completed' | 'completed_unread' | 'error' | 'interrupted';

export interface StoredSession {
  id: string;
  title: string;
  session_type: string;
  updated_at: number;
  message_count: number;
  workspace: string;
}

export interface ToolCallView {
  id: string;
  tool: string;
  action: string;
  status: 'running' | 'success' | 'error' | 'cancelled';
  output?: string;
  startTime: number;
  endTime?: number;
  // Seconds, as stored.
  duration?: number;
}

export type TimelineView =
  | { type: 'thinking'; id: string; content: string; active: boolean }
  | { type: 'tool'; id: string; toolCallId: string }
  | { type: 'text'; id: string; content: string };

export interface AttachmentView {
  id: string;
  name: string;
  mediaType: string;
  base64?: string;
  relPath?: string;
  absPath?: string;
  bytes?: number;
  kind?: string;
}

export interface ChatMessage {
  id: string;
  role: 'user' | 'assistant';
  content: string;
  thinking: string;
  toolCalls: ToolCallView[];
  timeline: TimelineView[];
  streaming: boolean;
  status?: string;
  statusPhase?: string;
  attachments?: AttachmentView[];
  // When something visible last changed (milliseconds).
  lastVisibleUpdateAt?: number;
}

export interface SessionView {
  sessionId: string;
  status: SessionStatus;
  statusText: string;
  activeRequestId: string | null;
  messages: ChatMessage[];
  // Stream events that arrived before their request id was known, by request id.
  pendingEvents: Record<string, ChatEvent[]>;
  finished: string[];
  unread: boolean;
  loaded: boolean;
  startedAt?: number;
  waitingSince?: number;
  waitingKind?: 'permission' | 'question';
  justCompletedAt?: number;
  // Saved when another session is shown.
  draft?: string;
  scrollTop?: number;
  atBottom?: boolean;
  seenCount?: number;
}

export type ChatEvent =
  | { kind: 'message-chunk'; session_id: string; request_id: string; chunk: string }
  | { kind: 'thinking-chunk'; session_id: string; request_id: string; chunk: string }
  | { kind: 'tool-call-start'; session_id: string; request_id: string; tool_call_id: string; tool: string; action: string }
  | { kind: 'tool-call-end'; session_id: string; request_id: string; tool_call_id: string | null; tool: string; success: boolean; result: string }
  | { kind: 'ai-status'; session_id: string; request_id: string; phase: string; text: string }
  | { kind: 'ai-request-end'; session_id: string; request_id: string; result: string; error?: string; final_text?: string };

export const STREAM_EVENTS = ['message-chunk', 'thinking-chunk', 'tool-call-start', 'tool-call-end', 'ai-status', 'ai-request-end'] as const;

export function emptyView(sessionId: string): SessionView {
  return { sessionId, status: 'idle', statusText: '', activeRequestId: null, messages: [], pendingEvents: {}, finished: [], unread: false, loaded: false };
}

let counter = 0;
const localId = (prefix: string) => `${prefix}-local-${Date.now()}-${counter++}`;

export function userMessage(content: string, attachments?: AttachmentView[]): ChatMessage {
  return { id: localId('user'), role: 'user', content, thinking: '', toolCalls: [], timeline: [], streaming: false, attachments };
}

/** Stored attachments (send reply or stored message) as the view shows them. */
export function attachmentsFromStored(stored: unknown): AttachmentView[] | undefined {
  if (!Array.isArray(stored) || stored.length === 0) return undefined;
  return stored.map((a: any, i: number) => ({
    id: a.id ?? `${a.name ?? 'file'}-${i}`,
    name: a.name ?? '',
    mediaType: a.media_type ?? '',
    base64: a.base64 ?? undefined,
    relPath: a.rel_path ?? undefined,
    absPath: a.abs_path ?? undefined,
    bytes: a.bytes ?? undefined,
    kind: a.kind ?? undefined,
  }));
}

export function streamingAssistant(statusText: string): ChatMessage {
  return { id: localId('assistant'), role: 'assistant', content: '', thinking: '', toolCalls: [], timeline: [], streaming: true, status: statusText, statusPhase: 'thinking' };
}

/** The stored messages of "load_ai_session" as the view shows them. */
export function fromStored(stored: Array<Record<string, any>>): ChatMessage[] {
  return stored
    .filter((m) => m.role === 'user' || m.role === 'assistant')
    .map((m) => {
      const calls: ToolCallView[] = (m.tool_calls ?? []).map((c: any) => ({
        id: c.id,
        tool: c.tool,
        action: c.action ?? '',
        status: c.status === 'running' ? 'cancelled' : c.status,
        output: c.output ?? undefined,
        startTime: c.start_time ?? 0,
        endTime: c.end_time ?? undefined,
        duration: typeof c.duration === 'number' ? c.duration : undefined,
      }));
      const timeline: TimelineView[] = (m.timeline ?? []).map((item: any) =>
        item.type === 'tool'
          ? { type: 'tool', id: item.id, toolCallId: item.tool_call_id }
          : item.type === 'thinking'
            ? { type: 'thinking', id: item.id, content: item.content, active: false }
            : { type: 'text', id: item.id, content: item.content },
      );
      return {
        id: m.id ?? localId(m.role),
        role: m.role,
        content: m.content ?? '',
        thinking: m.thinking ?? '',
        toolCalls: calls,
        timeline,
        streaming: false,
        status: m.status ?? undefined,
        attachments: attachmentsFromStored(m.attachments),
      } as ChatMessage;
    });
}

function closeThinking(timeline: TimelineView[]): TimelineView[] {
  return timeline.map((item) => (item.type === 'thinking' && item.active ? { ...item, active: false } : item));
}

/** Applies one stream event to the streaming assistant message (the last message). */
export function applyToMessage(message: ChatMessage, event: ChatEvent, now = Date.now()): ChatMessage {
  const m: ChatMessage = { ...message, timeline: [...message.timeline], toolCalls: [...message.toolCalls], lastVisibleUpdateAt: now };
  switch (event.kind) {
    case 'message-chunk': {
      m.timeline = closeThinking(m.timeline);
      const last = m.timeline[m.timeline.length - 1];
      if (last && last.type === 'text') m.timeline[m.timeline.length - 1] = { ...last, content: last.content + event.chunk };
      else m.timeline.push({ type: 'text', id: `${m.id}-text-${m.timeline.length}`, content: event.chunk });
      m.content += event.chunk;
      m.statusPhase = 'streaming_answer';
      if (isRetryText(m.status)) m.status = undefined;
      return m;
    }
    case 'thinking-chunk': {
      m.thinking += event.chunk;
      const last = m.timeline[m.timeline.length - 1];
      if (last && last.type === 'thinking' && last.active) m.timeline[m.timeline.length - 1] = { ...last, content: last.content + event.chunk };
      else m.timeline.push({ type: 'thinking', id: `${m.id}-thinking-${m.timeline.length}`, content: event.chunk, active: true });
      m.statusPhase = 'thinking';
      return m;
    }
    case 'tool-call-start': {
      if (m.toolCalls.some((c) => c.id === event.tool_call_id)) return message;
      m.timeline = closeThinking(m.timeline);
      m.toolCalls.push({ id: event.tool_call_id, tool: event.tool, action: event.action, status: 'running', startTime: now });
      m.timeline.push({ type: 'tool', id: `${m.id}-tool-${m.timeline.length}`, toolCallId: event.tool_call_id });
      m.status = `Running ${event.tool} tool${event.action.trim() ? `: ${event.action}` : ''}`;
      m.statusPhase = 'running_tool';
      return m;
    }
    case 'tool-call-end': {
      if (!event.tool_call_id) return message;
      m.toolCalls = m.toolCalls.map((c) =>
        c.id === event.tool_call_id && c.status === 'running'
          ? { ...c, status: event.success ? 'success' : 'error', output: event.result ?? '', endTime: now }
          : c,
      );
      m.status = 'Waiting for response';
      m.statusPhase = 'post_tool_processing';
      return m;
    }
    case 'ai-status':
      // A status is not a visible change of the answer itself.
      m.lastVisibleUpdateAt = message.lastVisibleUpdateAt;
      m.status = event.text;
      m.statusPhase = event.phase;
      return m;
    case 'ai-request-end': {
      const cancelled = event.result === 'cancelled';
      m.toolCalls = m.toolCalls.map((c) => (c.status === 'running' ? { ...c, status: cancelled ? 'cancelled' : event.result === 'error' ? 'error' : 'success', endTime: now } : c));
      m.timeline = closeThinking(m.timeline);
      if (event.final_text !== undefined && event.final_text.trim() !== m.content.trim()) {
        m.content = event.final_text;
        m.timeline = [...m.timeline.filter((i) => i.type !== 'text'), { type: 'text', id: `${m.id}-final`, content: event.final_text }];
      }
      m.streaming = false;
      m.status = cancelled ? 'cancelled' : event.result === 'error' ? 'error' : 'completed';
      m.statusPhase = cancelled ? m.statusPhase : event.result === 'error' ? undefined : 'completed';
      return m;
    }
  }
}

function producedNothing(m: ChatMessage): boolean {
  return !m.content.trim() && !m.thinking.trim() && m.toolCalls.length === 0 && m.timeline.length === 0;
}

/**
 * Routes one event into a session's view: buffered while its request id is not the active one
 * yet, applied to the streaming assistant message otherwise.
 */
export function applyEvent(view: SessionView, event: ChatEvent, isCurrent: boolean): SessionView {
  if (view.finished.includes(event.request_id)) return view;
  if (view.activeRequestId !== event.request_id) {
    const queued = view.pendingEvents[event.request_id] ?? [];
    return { ...view, pendingEvents: { ...view.pendingEvents, [event.request_id]: [...queued, event] } };
  }
  const messages = [...view.messages];
  const lastIndex = messages.length - 1;
  const last = messages[lastIndex];
  if (last && last.role === 'assistant' && last.streaming) {
    const updated = applyToMessage(last, event);
    if (event.kind === 'ai-request-end' && event.result === 'cancelled' && producedNothing(updated)) messages.pop();
    else messages[lastIndex] = updated;
  }
  const next: SessionView = { ...view, messages };
  if (event.kind === 'ai-request-end') {
    next.activeRequestId = null;
    next.startedAt = undefined;
    next.waitingSince = undefined;
    next.waitingKind = undefined;
    next.finished = [...view.finished, event.request_id].slice(-200);
    if (event.result === 'error') {
      next.status = 'error';
      next.statusText = event.error ?? '';
    } else if (event.result === 'cancelled') {
      next.status = 'interrupted';
    } else {
      next.status = isCurrent ? 'just_completed' : 'completed_unread';
      next.unread = !isCurrent;
      next.justCompletedAt = Date.now();
    }
  } else if (event.kind === 'ai-status') {
    if (event.phase === 'waiting_permission') {
      next.status = 'waiting';
      next.waitingKind = 'permission';
      next.waitingSince = view.waitingSince ?? Date.now();
    } else {
      next.status = 'running';
    }
    next.statusText = event.text;
    next.startedAt = view.startedAt ?? Date.now();
  } else if (next.status !== 'waiting') {
    next.status = 'running';
    next.startedAt = view.startedAt ?? Date.now();
  }
  return next;
}

/** The request id became known: the events that came before it are applied in order. */
export function startRequest(view: SessionView, requestId: string, isCurrent: boolean): SessionView {
  let next: SessionView = { ...view, activeRequestId: requestId, status: 'running', statusText: 'Thinking', unread: false, startedAt: view.startedAt ?? Date.now() };
  const queued = view.pendingEvents[requestId] ?? [];
  const pendingEvents = { ...view.pendingEvents };
  delete pendingEvents[requestId];
  next = { ...next, pendingEvents };
  for (const event of queued) next = applyEvent(next, event, isCurrent);
  return next;
}

/** "ai-status-changed" {session_id, status}. */
export function applyStatusChanged(view: SessionView, status: string): SessionView {
  if (status === 'working') {
    return ['idle', 'just_completed', 'completed_unread', 'error', 'interrupted'].includes(view.status) ? { ...view, status: 'running', startedAt: view.startedAt ?? Date.now() } : view;
  }
  if (view.status === 'running' || view.status === 'waiting') return { ...view, status: 'idle', activeRequestId: null, startedAt: undefined, waitingSince: undefined, waitingKind: undefined };
  return view;
}

/** A stored default title shows as the interface's "New Chat". */
export function displayTitle(title: string, newChat: string): string {
  const t = title.trim();
  return !t || t === '新会话' || t === 'New Session' ? newChat : t;
}

/** "just_completed" turns idle 10 seconds after the turn ended. */
export function settleJustCompleted(view: SessionView, now: number): SessionView {
  return view.status === 'just_completed' && now - (view.justCompletedAt ?? 0) >= 10_000 ? { ...view, status: 'idle' } : view;
}

/** The text a Resend of an interrupted answer sends: the user message before it, when it has text and no attachments. */
export function resendText(messages: ChatMessage[], index: number): string | null {
  const prev = messages[index - 1];
  if (!prev || prev.role !== 'user' || (prev.attachments?.length ?? 0) > 0) return null;
  return prev.content.trim() ? prev.content : null;
}

export const isInsufficientBalance = (error: string | undefined) => !!error && error.startsWith('INSUFFICIENT_BALANCE');

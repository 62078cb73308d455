// How a streaming answer presents itself: the status line under it, long thinking texts and
// tool durations. Pure functions; the view supplies the clock.
import type { ChatMessage, ToolCallView } from './chatModel';

export const QUIET_MS = 1000;
export const STREAM_TICK_MS = 200;

/** What the status line says: a dictionary key (with options) or the status text itself. */
export interface StatusLine {
  key?: string;
  text?: string;
  amber?: boolean;
}

const TOOL_WORDS = ['write', 'bash', 'read', 'edit', 'tool'] as const;

export function isRetryText(text: string | undefined): boolean {
  if (!text) return false;
  return text.toLowerCase().includes('retry') || text.includes('重试');
}

/** The status line's wording for a status text of the agent. */
export function statusLine(status: string | undefined, hasThinking: boolean): StatusLine {
  const text = (status ?? '').trim();
  if (!text) return { key: 'chat.stage.continuing' };
  if (isRetryText(text)) return { text, amber: true };
  const lower = text.toLowerCase();
  if (lower.includes('waiting for permission')) return { key: 'chat.stage.waitingPermission' };
  if (lower.includes('waiting for response')) return { key: 'chat.stage.continuing' };
  const word = TOOL_WORDS.find((w) => lower.includes(w));
  if (lower.includes('still running')) return { key: `chat.stage.${word ?? 'tool'}.still` };
  if (word) {
    if (lower.includes('preparing')) return { key: `chat.stage.${word}.preparing` };
    if (lower.includes('running') || lower.includes('execut') || lower.includes('invok')) return { key: `chat.stage.${word}.running` };
    return { key: `chat.stage.${word}.default` };
  }
  if (lower.includes('thinking')) return { key: hasThinking ? 'chat.stage.thinkingMore' : 'chat.stage.thinkingEmpty' };
  return { text };
}

const LINE_PHASES = new Set(['thinking', 'streaming_answer', 'answering', 'retrying', 'waiting', 'waiting_permission', 'post_tool_processing']);

/**
 * Whether the status line shows under a message: a streaming answer with no running tool, in a
 * thinking, answering, retrying or waiting phase, that has no timeline yet or has been quiet for a second.
 */
export function showsStatusLine(message: ChatMessage, now: number): boolean {
  if (message.role !== 'assistant' || !message.streaming) return false;
  if (message.toolCalls.some((c) => c.status === 'running')) return false;
  const phase = message.statusPhase ?? 'thinking';
  if (!LINE_PHASES.has(phase) && !phase.startsWith('waiting')) return false;
  if (message.timeline.length === 0) return true;
  return now - (message.lastVisibleUpdateAt ?? 0) >= QUIET_MS;
}

export const THINKING_LIMIT = 10_240;
export const THINKING_HEAD = 8_192;
export const THINKING_TAIL = 2_048;
export const THINKING_STEP = 8_192;

export interface ThinkingCut {
  head: string;
  tail: string;
  // Characters between head and tail that are not shown; 0 when the text shows whole.
  omitted: number;
}

/** A long thinking text as shown: its head (grown by `revealed` characters), "…" and its tail. */
export function cutThinking(text: string, revealed = 0): ThinkingCut {
  if (text.length <= THINKING_LIMIT) return { head: text, tail: '', omitted: 0 };
  const headLength = THINKING_HEAD + Math.max(0, revealed);
  if (headLength + THINKING_TAIL >= text.length) return { head: text, tail: '', omitted: 0 };
  return { head: text.slice(0, headLength), tail: text.slice(text.length - THINKING_TAIL), omitted: text.length - headLength - THINKING_TAIL };
}

/** A tool call's duration as "1.5s": live while it runs, its stored duration when it has one. */
export function toolDuration(call: ToolCallView, now: number): string {
  if (call.status === 'running') return call.startTime > 0 ? seconds(now - call.startTime) : '';
  if (call.endTime !== undefined && call.startTime > 0) return seconds(call.endTime - call.startTime);
  if (typeof call.duration === 'number' && Number.isFinite(call.duration)) return `${Math.max(0, call.duration).toFixed(1)}s`;
  return '';
}

const seconds = (ms: number) => `${(Math.max(0, ms) / 1000).toFixed(1)}s`;

/** Whether a tool row is open: the user's choice, else open while it runs in a streaming answer (and kept open when that run failed). */
export function toolRowOpen(call: ToolCallView, streaming: boolean, toggled: boolean | null, autoOpened: boolean): boolean {
  if (toggled !== null) return toggled;
  if (call.status === 'running') return streaming;
  return autoOpened && call.status !== 'success';
}

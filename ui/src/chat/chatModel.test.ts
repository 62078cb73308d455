import { describe, expect, it } from 'vitest';
import { applyEvent, applyStatusChanged, emptyView, startRequest, streamingAssistant, userMessage, type ChatEvent, type SessionView } from './chatModel';

const S = 'session-1';
const R = 'req-1';
const chunk = (text: string, request_id = R): ChatEvent => ({ kind: 'message-chunk', session_id: S, request_id, chunk: text });
const end = (result: string, extra: Partial<ChatEvent> = {}): ChatEvent => ({ kind: 'ai-request-end', session_id: S, request_id: R, result, ...extra }) as ChatEvent;

function sending(): SessionView {
  return { ...emptyView(S), messages: [userMessage('hi'), streamingAssistant('Thinking')] };
}

function run(view: SessionView, events: ChatEvent[], current = true): SessionView {
  return events.reduce((v, e) => applyEvent(v, e, current), view);
}

describe('chat stream routing', () => {
  it('applies chunks that arrived before the request id, in order', () => {
    let view = run(sending(), [chunk('The '), chunk('answer')]);
    expect(view.messages[1].content).toBe('');
    view = startRequest(view, R, true);
    expect(view.messages[1].content).toBe('The answer');
    expect(view.pendingEvents[R]).toBeUndefined();
  });

  it.each([
    ['success keeps the streamed text when final_text equals it', [chunk('Done.'), end('success', { final_text: 'Done.' })], 'Done.', 'just_completed', 2],
    ['final_text differing replaces the text', [chunk('Do'), end('success', { final_text: 'Done!' })], 'Done!', 'just_completed', 2],
    ['a cancel before any output removes the empty answer', [end('cancelled', { error: 'Request cancelled' })], undefined, 'interrupted', 1],
    ['an error keeps the partial answer', [chunk('part'), end('error', { error: 'Query error: x' })], 'part', 'error', 2],
  ])('%s', (_name, events, content, status, count) => {
    const view = run(startRequest(sending(), R, true), events as ChatEvent[]);
    expect(view.messages).toHaveLength(count as number);
    if (content !== undefined) expect(view.messages[1].content).toBe(content);
    expect(view.status).toBe(status);
    expect(view.activeRequestId).toBeNull();
  });

  it('tool calls open and close by id; an unknown id changes nothing', () => {
    let view = startRequest(sending(), R, true);
    view = run(view, [
      { kind: 'tool-call-start', session_id: S, request_id: R, tool_call_id: 'c0', tool: 'Read', action: 'Read: notes.txt' },
      { kind: 'tool-call-end', session_id: S, request_id: R, tool_call_id: 'nope', tool: 'Read', success: true, result: 'x' },
    ]);
    expect(view.messages[1].toolCalls[0].status).toBe('running');
    view = run(view, [{ kind: 'tool-call-end', session_id: S, request_id: R, tool_call_id: 'c0', tool: 'Read', success: true, result: 'file text' }]);
    expect(view.messages[1].toolCalls[0]).toMatchObject({ status: 'success', output: 'file text' });
    expect(view.messages[1].timeline.map((i) => i.type)).toEqual(['tool']);
  });

  it('a background session that finishes is unread; events of a finished request are ignored', () => {
    const view = run(startRequest(sending(), R, false), [chunk('x'), end('success', { final_text: 'x' })], false);
    expect(view.status).toBe('completed_unread');
    expect(view.unread).toBe(true);
    expect(applyEvent(view, chunk('late'), false)).toBe(view);
    expect(applyStatusChanged({ ...view, status: 'running' }, 'idle').status).toBe('idle');
    expect(applyStatusChanged(view, 'working').status).toBe('running');
  });
});

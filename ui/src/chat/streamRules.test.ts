import { describe, expect, it } from 'vitest';
import { applyToMessage, streamingAssistant, type ChatMessage, type ToolCallView } from './chatModel';
import { cutThinking, showsStatusLine, statusLine, toolDuration, toolRowOpen } from './streamRules';

describe('status line wording', () => {
  it.each([
    ['', false, { key: 'chat.stage.continuing' }],
    ['Retrying in 2s (attempt 2/5)', false, { text: 'Retrying in 2s (attempt 2/5)', amber: true }],
    ['请求失败，正在重试', false, { text: '请求失败，正在重试', amber: true }],
    ['Waiting for permission', false, { key: 'chat.stage.waitingPermission' }],
    ['Waiting for response', false, { key: 'chat.stage.continuing' }],
    ['Bash still running', false, { key: 'chat.stage.bash.still' }],
    ['Read still running', false, { key: 'chat.stage.read.still' }],
    ['Write still running', false, { key: 'chat.stage.write.still' }],
    ['Edit still running', false, { key: 'chat.stage.edit.still' }],
    ['Grep still running', false, { key: 'chat.stage.tool.still' }],
    // Word order: "write" is looked for before "read", "tool" last.
    ['Preparing Write after Read', false, { key: 'chat.stage.write.preparing' }],
    ['Running bash tool: ls', false, { key: 'chat.stage.bash.running' }],
    ['Executing read', false, { key: 'chat.stage.read.running' }],
    ['Invoking tool', false, { key: 'chat.stage.tool.running' }],
    ['Edit queued', false, { key: 'chat.stage.edit.default' }],
    ['Thinking', true, { key: 'chat.stage.thinkingMore' }],
    ['Thinking', false, { key: 'chat.stage.thinkingEmpty' }],
    ['Compacting context', false, { text: 'Compacting context' }],
  ])('%j (thinking content: %s)', (text, hasThinking, expected) => {
    expect(statusLine(text, hasThinking)).toEqual(expected);
  });
});

describe('when the status line shows', () => {
  const base = streamingAssistant('Thinking');
  const running: ToolCallView = { id: 'c1', tool: 'Bash', action: 'ls', status: 'running', startTime: 1 };
  const withText = { ...base, timeline: [{ type: 'text' as const, id: 't', content: 'hi' }], lastVisibleUpdateAt: 10_000 };
  it.each<[string, ChatMessage, number, boolean]>([
    ['no timeline yet', base, 0, true],
    ['just changed', withText, 10_999, false],
    ['quiet for a second', withText, 11_000, true],
    ['running tool', { ...withText, toolCalls: [running] }, 20_000, false],
    ['finished message', { ...withText, streaming: false }, 20_000, false],
    ['retrying phase', { ...withText, statusPhase: 'retrying' }, 20_000, true],
    ['after a tool', { ...withText, statusPhase: 'post_tool_processing' }, 20_000, true],
    ['other phase', { ...withText, statusPhase: 'compacting' }, 20_000, false],
  ])('%s', (_, message, now, shown) => {
    expect(showsStatusLine(message, now)).toBe(shown);
  });

  it('a status alone does not count as a visible change, an answer chunk does', () => {
    const m = applyToMessage(withText, { kind: 'ai-status', session_id: 's', request_id: 'r', phase: 'retrying', text: 'Retrying (1/3)' }, 15_000);
    expect(showsStatusLine(m, 15_000)).toBe(true);
    const answered = applyToMessage(m, { kind: 'message-chunk', session_id: 's', request_id: 'r', chunk: '!' }, 15_000);
    expect(showsStatusLine(answered, 15_500)).toBe(false);
    // The retry notice is gone once the answer flows again.
    expect(answered.status).toBeUndefined();
  });
});

describe('long thinking texts', () => {
  const text = (n: number) => Array.from({ length: n }, (_, i) => String.fromCharCode(97 + (i % 26))).join('');
  it.each([
    [10_240, 0, 0],
    [10_241, 0, 1],
    [30_000, 0, 30_000 - 8_192 - 2_048],
    [30_000, 8_192, 30_000 - 16_384 - 2_048],
    [30_000, 3 * 8_192, 0],
  ])('%i characters, %i revealed → %i omitted', (length, revealed, omitted) => {
    const source = text(length);
    const cut = cutThinking(source, revealed);
    expect(cut.omitted).toBe(omitted);
    if (omitted === 0) {
      expect(cut.head).toBe(source);
      return;
    }
    expect(cut.head).toBe(source.slice(0, 8_192 + revealed));
    expect(cut.tail).toBe(source.slice(-2_048));
    expect(cut.head.length + cut.omitted + cut.tail.length).toBe(length);
  });
});

describe('tool durations and rows', () => {
  const call = (over: Partial<ToolCallView>): ToolCallView => ({ id: 'c', tool: 'Bash', action: '', status: 'success', startTime: 1_000, ...over });
  it.each<[string, ToolCallView, number, string]>([
    ['running, counted live', call({ status: 'running' }), 2_520, '1.5s'],
    ['finished', call({ endTime: 3_000 }), 99_000, '2.0s'],
    ['stored duration only', call({ startTime: 0, duration: 0.25 }), 0, '0.3s'],
    ['no times', call({ startTime: 0 }), 5_000, ''],
    ['clock behind start', call({ status: 'running' }), 500, '0.0s'],
  ])('%s', (_, c, now, text) => {
    expect(toolDuration(c, now)).toBe(text);
  });

  it.each<[string, ToolCallView['status'], boolean, boolean | null, boolean, boolean]>([
    ['running in a streaming answer', 'running', true, null, false, true],
    ['running in a stored answer', 'running', false, null, false, false],
    ['succeeded after opening by itself', 'success', true, null, true, false],
    ['failed after opening by itself', 'error', true, null, true, true],
    ['user closed it while running', 'running', true, false, true, false],
    ['user opened it after success', 'success', true, true, true, true],
  ])('%s', (_, status, streaming, toggled, autoOpened, open) => {
    expect(toolRowOpen(call({ status }), streaming, toggled, autoOpened)).toBe(open);
  });
});

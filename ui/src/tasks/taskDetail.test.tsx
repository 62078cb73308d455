import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { I18nextProvider } from 'react-i18next';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ToastStack, UiServicesProvider } from '../app/services';
import { createI18n } from '../i18n';
import { ButlerView } from './ButlerView';
import { TaskDetail, scriptState } from './TaskDetail';
import { TasksSidebar } from './TasksSidebar';
import { Transcript } from './Transcript';
import { switchLosesEdits } from './taskEditState';
import { attachmentBadge, encodeButlerDescription, toTranscript } from './tasksModel';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe('task screen rules', () => {
  it.each([
    [undefined, 'idle'],
    ['pending', 'running'],
    ['running', 'running'],
    ['success', 'completed'],
    ['failure', 'failed'],
  ] as const)('a script run of status %s shows the panel state %s', (status, state) => {
    expect(scriptState(status)).toBe(state);
  });

  it.each([
    [null, 't2', false],
    [{ taskId: 't1', taskName: 'A', isEditing: true, hasUnsavedChanges: false }, 't2', false],
    [{ taskId: 't1', taskName: 'A', isEditing: true, hasUnsavedChanges: true }, 't1', false],
    [{ taskId: 't1', taskName: 'A', isEditing: true, hasUnsavedChanges: true }, 't2', true],
  ])('edit state %j switching to %s asks: %s', (state, next, asks) => {
    expect(switchLosesEdits(state, next)).toBe(asks);
  });

  it.each([
    [{ name: 'report.pdf', media_type: 'application/pdf' }, 'PDF'],
    [{ name: 'notes.markdown', media_type: 'text/markdown' }, 'TXT'],
    [{ name: 'shot', media_type: 'image/png', kind: 'image' }, 'IMG'],
    [{ name: 'archive', media_type: 'application/octet-stream' }, 'FILE'],
  ])('attachment %j is labelled %s', (raw, label) => {
    const [message] = toTranscript([{ id: 'u', role: 'user', content: '', timestamp: 1, attachments: [raw] }]);
    expect(attachmentBadge(message.attachments[0])).toBe(label);
  });

  it('reads attachments only from a list of objects', () => {
    expect(toTranscript([{ id: 'u', role: 'user', content: 'x', timestamp: 1, attachments: 'nope' }])[0].attachments).toEqual([]);
    expect(toTranscript([{ id: 'u', role: 'user', content: 'x', timestamp: 1, attachments: [null, 3, { name: 'a.txt' }] }])[0].attachments).toHaveLength(1);
  });
});

const calls: { cmd: string; args: Record<string, unknown> }[] = [];
const replies: Record<string, (args: Record<string, unknown>) => unknown> = {};
window.__RUDEVEZIVI__ = {
  invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    const reply = replies[cmd];
    if (!reply) throw `Command ${cmd} is not available yet`;
    return reply(args);
  },
  listen: async (event: string, cb: (e: { payload: unknown }) => void) => {
    (handlers[event] ??= []).push(cb);
    return () => (handlers[event] = handlers[event].filter((h) => h !== cb));
  },
  emit: async () => null,
} as never;
const handlers: Record<string, ((e: { payload: unknown }) => void)[]> = {};
async function fire(event: string, payload: unknown) {
  await act(async () => (handlers[event] ?? []).forEach((h) => h({ payload })));
  await settle();
}

let root: Root;
let host: HTMLDivElement;
async function settle(ms = 0) {
  for (let i = 0; i < 3; i++) await act(async () => await new Promise((r) => setTimeout(r, ms)));
}
async function render(node: React.ReactNode) {
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => {
    root.render(
      <I18nextProvider i18n={createI18n('en-US')}>
        <UiServicesProvider onOpenAiSettings={() => {}}>
          {node}
          <ToastStack placement="content" />
        </UiServicesProvider>
      </I18nextProvider>,
    );
  });
  await settle();
}
const el = (id: string) => document.querySelector(`[data-testid=${id}]`) as HTMLElement;
const button = (text: string) => [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === text) as HTMLButtonElement;
async function click(node: HTMLElement) {
  await act(async () => node.click());
  await settle();
}
async function type(id: string, text: string) {
  const input = el(id) as HTMLInputElement;
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, text);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}
const task = (over: Record<string, unknown>) => ({ id: 't1', name: 'Nightly', executionMode: 'script', scriptPath: '/ws/run.py', type: 'immediate', status: 'idle', tags: [], ...over });

describe('task screen', () => {
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
    calls.length = 0;
    for (const k of Object.keys(replies)) delete replies[k];
    vi.restoreAllMocks();
  });

  it('shows a running script its output panel, and its output once it failed without error text', async () => {
    const run = { id: 'e1', taskId: 't1', status: 'running', stdout: '', startTime: '2026-01-02T09:05:00' };
    replies.get_task_detail = () => ({ task: task({ status: 'running', lastExecution: run }), statistics: {}, history: [run] });
    await render(<TaskDetail taskId="t1" onDeleted={() => {}} />);
    expect(el('task-script-output').textContent).toContain('Running');
    expect(el('task-script-output').textContent).toContain('Script is running...');
    // The panel follows the run once a second while it runs.
    const done = { ...run, status: 'failure', stdout: 'step 1 ok\nstep 2 broke', exitCode: 2 };
    replies.get_task_detail = () => ({ task: task({ status: 'failed', lastExecution: done }), statistics: {}, history: [done] });
    await settle(1100);
    expect(el('task-script-output')).toBeNull();
    // No clipboard permission: the copy falls back to the document's copy command.
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: () => Promise.reject(new Error('denied')) }, configurable: true });
    const exec = vi.fn(() => true);
    document.execCommand = exec as never;
    await click(el('task-copy-output'));
    expect(exec).toHaveBeenCalledWith('copy');
    expect(document.body.textContent).toContain('Output copied');
  });

  it('says it loads the execution process, and shows a failed read in a dialog', async () => {
    const run = { id: 'e1', taskId: 't1', status: 'success', startTime: '2026-01-02T09:05:00' };
    replies.get_task_detail = () => ({ task: task({ executionMode: 'ai_session', description: 'Do it' }), statistics: {}, history: [run] });
    let fail: (e: unknown) => void = () => {};
    replies.get_execution_detail = () => new Promise((_, reject) => (fail = reject));
    await render(<TaskDetail taskId="t1" onDeleted={() => {}} />);
    await act(async () => el('task-view-logs').click());
    expect(el('task-view-logs').textContent).toBe('Loading execution process...');
    await act(async () => fail('database is locked'));
    await settle();
    expect(document.body.textContent).toContain('Failed to read execution process');
    expect(el('task-logs-failed').textContent).toBe('database is locked');
  });

  it('asks before switching away from unsaved edits', async () => {
    replies.get_tasks = () => [task({}), task({ id: 't2', name: 'Weekly' })];
    replies.get_task_detail = (args) => ({ task: args.taskId === 't2' ? task({ id: 't2', name: 'Weekly' }) : task({}), statistics: {}, history: [] });
    const opened: string[] = [];
    await render(
      <>
        <TasksSidebar selected="t1" onOpen={(id) => opened.push(id)} />
        <TaskDetail taskId="t1" onDeleted={() => {}} />
      </>,
    );
    await settle(350);
    const row = (id: string) => document.querySelector(`[data-task-id=${id}]`) as HTMLElement;
    await click(el('task-more'));
    await click(el('task-edit'));
    await click(row('t2'));
    expect(opened).toEqual(['t2']); // editing without changes switches at once
    await type('task-name', 'Nightly build');
    await settle();
    // A run of the task ending meanwhile reloads the detail, but keeps what is being typed.
    await fire('task-executed', { taskId: 't1' });
    expect((el('task-name') as HTMLInputElement).value).toBe('Nightly build');
    await click(row('t2'));
    expect(document.body.textContent).toContain('You are currently editing "Nightly". Do you want to discard your changes and switch to "Weekly"?');
    await click(button('Continue Editing'));
    expect(opened).toEqual(['t2']);
    await click(row('t2'));
    await click(button('Discard & Switch'));
    expect(opened).toEqual(['t2', 't2']);
  });

  it('shows attachment chips of user messages and saves a file by path or by data', async () => {
    replies.save_attachment_from_path = () => true;
    replies.save_attachment = () => {
      throw 'disk full';
    };
    const messages = toTranscript([
      {
        id: 'u1',
        role: 'user',
        content: 'See attached',
        timestamp: 1,
        attachments: [
          { name: 'lost.png', media_type: 'image/png' },
          { name: 'brief.pdf', media_type: 'application/pdf', abs_path: '/ws/.rudevezivi/attachments/brief.pdf' },
          { name: 'data.csv', media_type: 'text/csv', base64: 'YSxi' },
        ],
      },
    ]);
    await render(<Transcript messages={messages} />);
    const chips = el('transcript-attachments');
    expect(chips.textContent).toContain('图片已丢失');
    expect(chips.textContent).toContain('PDF');
    const downloads = [...chips.querySelectorAll('button')].filter((b) => b.textContent === 'Download file');
    await click(downloads[0]);
    expect(calls.at(-1)).toEqual({ cmd: 'save_attachment_from_path', args: { path: '/ws/.rudevezivi/attachments/brief.pdf', filename: 'brief.pdf' } });
    expect(document.body.textContent).toContain('Saved: brief.pdf');
    await click(downloads[1]);
    expect(calls.at(-1)).toEqual({ cmd: 'save_attachment', args: { filename: 'data.csv', base64Data: 'YSxi' } });
    expect(document.body.textContent).toContain('Save failed: disk full');
  });

  it('opens a plaza task of no known kind as a butler when it carries a configuration', async () => {
    const description = encodeButlerDescription({ prompt: 'Post daily', intervalMinutes: 60, targets: [] }, 'en-US');
    replies.get_task_detail = (args) => ({ task: task({ id: String(args.taskId), name: '管家: Daily', executionMode: 'ai_session', description: args.taskId === 'b1' ? description : 'plain' }), statistics: {}, history: [] });
    const host = { created: vi.fn(), updated: vi.fn(), deleted: vi.fn(), backToPlaza: vi.fn(), toAccounts: vi.fn() };
    await render(<ButlerView itemId="b1" toolType="other" host={host} />);
    expect((el('butler-name') as HTMLInputElement).value).toBe('Daily');
    await click(el('butler-back'));
    expect(host.backToPlaza).toHaveBeenCalled();
    act(() => root.unmount());
    host.backToPlaza.mockClear();
    await render(<ButlerView itemId="p1" toolType="other" host={host} />);
    expect(document.body.textContent).toContain('Unknown task type, cannot edit');
  });
});

import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { I18nextProvider } from 'react-i18next';
import { afterEach, describe, expect, it } from 'vitest';
import { UiServicesProvider } from '../app/services';
import { createI18n } from '../i18n';
import { TaskEditor } from './TaskEditor';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const created: Record<string, unknown>[] = [];
window.__RUDEVEZIVI__ = {
  invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
    if (cmd === 'create_task') {
      created.push(args.config as Record<string, unknown>);
      return { id: `t${created.length}`, name: (args.config as { name: string }).name, executionMode: 'ai_session' };
    }
    throw `Command ${cmd} is not available yet`;
  },
  listen: async () => () => {},
  emit: async () => null,
} as never;

let root: Root;
let host: HTMLDivElement;
const saved: string[] = [];

async function settle(ms = 0) {
  for (let i = 0; i < 3; i++) await act(async () => await new Promise((r) => setTimeout(r, ms)));
}

async function render() {
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => {
    root.render(
      <I18nextProvider i18n={createI18n('en-US')}>
        <UiServicesProvider onOpenAiSettings={() => {}}>
          <TaskEditor mode="create" onSaved={(id) => saved.push(id)} onCancel={() => {}} />
        </UiServicesProvider>
      </I18nextProvider>,
    );
  });
  await settle();
}

const el = (id: string) => document.querySelector(`[data-testid=${id}]`) as HTMLElement;
async function click(id: string) {
  await act(async () => el(id).click());
  await settle();
}
async function type(id: string, text: string) {
  const input = el(id) as HTMLInputElement | HTMLTextAreaElement;
  await act(async () => {
    const proto = input instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(input, text);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

describe('TaskEditor', () => {
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
    sessionStorage.clear();
  });

  it('keeps an unsaved new task as a draft and restores the input of each type', async () => {
    await render();
    await type('task-script', '/ws/post.py');
    await click('type-ai');
    expect((el('task-description') as HTMLTextAreaElement).value).toBe('');
    await type('task-description', 'write a post');
    await click('type-python');
    expect((el('task-script') as HTMLInputElement).value).toBe('/ws/post.py');
    await click('type-ai');
    expect((el('task-description') as HTMLTextAreaElement).value).toBe('write a post');
    await type('task-name', 'Daily post');
    await settle(550);
    expect(JSON.parse(sessionStorage.getItem('task_create_draft')!)).toMatchObject({ name: 'Daily post', type: 'ai', target: 'write a post' });
    act(() => root.unmount());
    host.remove();
    await render();
    expect((el('task-name') as HTMLInputElement).value).toBe('Daily post');
    expect((el('task-description') as HTMLTextAreaElement).value).toBe('write a post');
  });

  it('asks again before saving a full-access task and sends the mode', async () => {
    await render();
    await click('type-ai');
    await type('task-description', 'tidy the folder');
    await type('task-name', 'Tidy');
    await click('permission-full');
    expect(el('full-access-warning')).not.toBeNull();
    await click('full-access-continue');
    expect(el('shape-permission').textContent).toContain('Full Access');
    const before = created.length;
    await click('task-save');
    expect(created.length).toBe(before);
    expect(el('full-access-warning')).not.toBeNull();
    await click('full-access-continue');
    expect(created.length).toBe(before + 1);
    expect(created.at(-1)).toMatchObject({ name: 'Tidy', execution_mode: 'ai_session', permission_mode: 'full_access', type: 'immediate' });
    expect(saved.at(-1)).toBe(`t${created.length}`);
    expect(sessionStorage.getItem('task_create_draft')).toBeNull();
  });

  it('shows the first missing input instead of saving', async () => {
    await render();
    await click('task-save');
    expect(el('task-editor-error').textContent).toBe('Please enter task name');
    await type('task-name', 'x');
    await click('task-save');
    expect(el('task-editor-error').textContent).toBe('Please select a Python script');
  });
});

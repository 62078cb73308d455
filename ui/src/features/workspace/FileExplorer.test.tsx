import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { I18nextProvider } from 'react-i18next';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { UiServicesProvider, ToastStack } from '../../app/services';
import { createI18n } from '../../i18n';
import { FileExplorer } from './FileExplorer';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// An in-memory workspace behind the workspace-file commands, recording every call.
function installFakeWorkspace(files: string[]) {
  const paths = new Set<string>(['/ws', ...files]);
  for (const f of files) {
    let p = f;
    while ((p = p.slice(0, p.lastIndexOf('/'))) && p !== '/ws') paths.add(p);
  }
  const isDir = (p: string) => p === '/ws' || [...paths].some((q) => q.startsWith(`${p}/`)) || dirs.has(p);
  const dirs = new Set<string>([...paths].filter((p) => [...paths].some((q) => q.startsWith(`${p}/`))));
  const entry = (p: string) => ({
    path: p,
    name: p.split('/').pop(),
    kind: isDir(p) ? 'directory' : 'file',
    extension: isDir(p) || !p.includes('.') ? null : p.split('.').pop(),
    size: isDir(p) ? null : 0,
    modified_at: null,
    has_children: [...paths].some((q) => q.startsWith(`${p}/`)),
  });
  const calls: string[] = [];
  const listeners = new Map<string, ((e: { payload: unknown }) => void)[]>();
  const handlers: Record<string, (a: Record<string, unknown>) => unknown> = {
    get_preferences: () => ({ show_hidden_files: false }),
    list_workspace_directory: ({ path }) =>
      [...paths]
        .filter((p) => p !== path && p.slice(0, p.lastIndexOf('/')) === path)
        .map(entry)
        .sort((a, b) => (a.kind === b.kind ? String(a.name).localeCompare(String(b.name)) : a.kind === 'directory' ? -1 : 1)),
    get_workspace_folder_summary: ({ path }) => ({ path, name: 'ws', item_count: 0, folder_count: 0, file_count: 0 }),
    create_workspace_file: ({ parentPath, name }) => {
      const p = `${parentPath}/${name}`;
      paths.add(p);
      return entry(p);
    },
    create_workspace_folder: ({ parentPath, name }) => {
      const p = `${parentPath}/${name}`;
      paths.add(p);
      dirs.add(p);
      return entry(p);
    },
    rename_workspace_entry: ({ path, newName }) => {
      const p = String(path);
      const next = `${p.slice(0, p.lastIndexOf('/'))}/${newName}`;
      paths.delete(p);
      paths.add(next);
      return entry(next);
    },
    delete_workspace_entry: ({ path }) => {
      for (const p of [...paths]) if (p === path || p.startsWith(`${path}/`)) paths.delete(p);
      return null;
    },
    start_workspace_watcher: () => null,
    stop_workspace_watcher: () => null,
  };
  window.__RUDEVEZIVI__ = {
    invoke: async (cmd, args = {}) => {
      calls.push(cmd === 'get_preferences' ? cmd : `${cmd} ${JSON.stringify(args)}`);
      const h = handlers[cmd];
      if (!h) throw `Command ${cmd} is not available yet`;
      return h(args);
    },
    listen: async (event, cb) => {
      listeners.set(event, [...(listeners.get(event) ?? []), cb as never]);
      return () => {};
    },
    emit: async () => null,
  };
  const fire = async (event: string, payload: unknown) => {
    await act(async () => {
      for (const cb of listeners.get(event) ?? []) cb({ payload });
    });
  };
  return { paths, calls, fire };
}

let root: Root;
let host: HTMLDivElement;

async function render() {
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => {
    root.render(
      <I18nextProvider i18n={createI18n('en-US')}>
        <UiServicesProvider onOpenAiSettings={() => {}}>
          <FileExplorer workspace="/ws" />
          <ToastStack placement="content" />
        </UiServicesProvider>
      </I18nextProvider>,
    );
  });
  await settle();
}

async function settle() {
  for (let i = 0; i < 5; i++) await act(async () => await new Promise((r) => setTimeout(r, 0)));
}

const rowLabels = () => [...host.querySelectorAll('[role=treeitem]')].map((e) => e.textContent);
const row = (path: string) => host.querySelector(`[data-path="${path}"]`) as HTMLElement;
const button = (label: string) => host.querySelector(`button[aria-label="${label}"]`) as HTMLButtonElement;

async function typeAndSubmit(text: string) {
  const input = host.querySelector('.ws-edit-input') as HTMLInputElement;
  await act(async () => {
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
    setter.call(input, text);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await act(async () => {
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  });
  await settle();
}

describe('FileExplorer', () => {
  beforeEach(() => vi.useRealTimers());
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
  });

  it('lists, creates, refuses a bad name and renames through the commands', async () => {
    const fake = installFakeWorkspace(['/ws/docs/a.md', '/ws/b.txt']);
    await render();
    expect(rowLabels()).toEqual(['ws', '▸docs', 'b.txt']);
    expect(fake.calls).toContain('start_workspace_watcher {"path":"/ws"}');

    await act(async () => button('New File').click());
    await typeAndSubmit('bad/name');
    expect(host.querySelector('.ws-edit-error')?.textContent).toBe('Name cannot contain / or \\');
    await typeAndSubmit('b.txt');
    expect(host.querySelector('.ws-edit-error')?.textContent).toBe('An item with the same name already exists in this directory');
    await typeAndSubmit('  notes.md ');
    expect(fake.calls).toContain('create_workspace_file {"parentPath":"/ws","name":"notes.md"}');
    expect(rowLabels()).toContain('notes.md');

    await act(async () => row('/ws/notes.md').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true })));
    const rename = [...host.querySelectorAll('.context-menu button')].find((b) => b.textContent === 'Rename') as HTMLButtonElement;
    await act(async () => rename.click());
    await typeAndSubmit('plan.md');
    expect(fake.calls).toContain('rename_workspace_entry {"path":"/ws/notes.md","newName":"plan.md"}');
    expect(rowLabels()).toContain('plan.md');
    expect(rowLabels()).not.toContain('notes.md');
  });

  it('refreshes once for a burst of file-system events of its workspace', async () => {
    const fake = installFakeWorkspace(['/ws/a.txt']);
    await render();
    const lists = () => fake.calls.filter((c) => c.startsWith('list_workspace_directory')).length;
    const before = lists();
    fake.paths.add('/ws/new.txt');
    for (let i = 0; i < 10; i++) await fake.fire('workspace-fs-changed', { workspacePath: '/ws' });
    await fake.fire('workspace-fs-changed', { workspacePath: '/elsewhere' });
    await act(async () => await new Promise((r) => setTimeout(r, 300)));
    await settle();
    expect(lists() - before).toBe(1);
    expect(rowLabels()).toContain('new.txt');
  });
});

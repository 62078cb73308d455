import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { I18nextProvider } from 'react-i18next';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createI18n } from '../../i18n';
import { cloneTarget, WorkspaceSelectorScreen } from './WorkspaceSelectorScreen';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;
const settle = async () => {
  for (let i = 0; i < 5; i++) await act(async () => await new Promise((r) => setTimeout(r, 0)));
};

describe('WorkspaceSelectorScreen', () => {
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
  });

  it('marks missing recent folders, deletes from history and validates a clone', async () => {
    let recent = [
      { path: '/gone', name: 'gone', last_accessed: '2026-01-01T00:00:00+00:00' },
      { path: '/here', name: 'here', last_accessed: '2026-01-01T00:00:00+00:00' },
    ];
    const calls: string[] = [];
    window.__RUDEVEZIVI__ = {
      invoke: async (cmd, args = {}) => {
        calls.push(`${cmd} ${JSON.stringify(args)}`);
        if (cmd === 'get_recent_workspaces') return recent;
        if (cmd === 'check_directory_exists') return (args as { path: string }).path === '/here';
        if (cmd === 'delete_recent_workspace') {
          recent = recent.filter((r) => r.path !== (args as { path: string }).path);
          return null;
        }
        throw `Command ${cmd} is not available yet`;
      },
      listen: async () => () => {},
      emit: async () => null,
    };
    const onOpen = vi.fn(async () => true);
    host = document.createElement('div');
    document.body.appendChild(host);
    root = createRoot(host);
    await act(async () => {
      root.render(
        <I18nextProvider i18n={createI18n('en-US')}>
          <WorkspaceSelectorScreen onOpen={onOpen} initializing={false} />
        </I18nextProvider>,
      );
    });
    await settle();
    const items = () => [...host.querySelectorAll('.ws-recent-item')].map((e) => e.textContent ?? '');
    expect(items()[0]).toContain('Directory not found');
    expect(items()[1]).not.toContain('Directory not found');

    const deleteGone = host.querySelector('.ws-recent-item .btn-ghost') as HTMLButtonElement;
    await act(async () => deleteGone.click());
    await settle();
    expect(calls).toContain('delete_recent_workspace {"path":"/gone"}');
    expect(items()).toHaveLength(1);

    const cloneButton = [...host.querySelectorAll('.ws-choice')].find((b) => b.textContent?.includes('Clone from GitHub')) as HTMLButtonElement;
    await act(async () => cloneButton.click());
    const primary = [...document.querySelectorAll('.modal button')].find((b) => b.textContent === 'Select directory') as HTMLButtonElement;
    expect(primary).toBeTruthy();
    expect(onOpen).not.toHaveBeenCalled();
  });

  it('names the clone folder after the repository', () => {
    expect(cloneTarget('/home/me/', 'https://github.com/u/repo.git')).toBe('/home/me/repo');
    expect(cloneTarget('/p', 'git@github.com:u/tool.git.git')).toBe('/p/tool');
    expect(cloneTarget('/p', '')).toBe('/p/repo');
  });
});

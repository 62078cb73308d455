import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { I18nextProvider } from 'react-i18next';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createI18n } from '../i18n';
import { App } from './App';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Handler = (args: Record<string, unknown>) => unknown;

const quiet: Record<string, Handler> = {
  get_local_bridge_runtime_status: () => ({ state: 'stopped' }),
  check_media_dependencies: () => [],
  get_recent_workspaces: () => [],
};

// A stand-in for the shell's injected bridge: answers from a table and records every call.
function installBridge(handlers: Record<string, Handler>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const listeners = new Map<string, ((e: { payload: unknown }) => void)[]>();
  window.__RUDEVEZIVI__ = {
    invoke: async (cmd, args = {}) => {
      calls.push({ cmd, args });
      const h = handlers[cmd] ?? quiet[cmd];
      if (!h) throw `Command ${cmd} is not available yet`;
      return h(args);
    },
    listen: async (event, cb) => {
      listeners.set(event, [...(listeners.get(event) ?? []), cb as never]);
      return () => {};
    },
    emit: async () => null,
  };
  const fire = async (event: string, payload: unknown = null) => {
    await act(async () => {
      for (const cb of listeners.get(event) ?? []) cb({ payload });
    });
  };
  return { calls, fire };
}

const prefs = (close: string) => ({
  language: 'en-US',
  theme: 'light',
  startup: 'workspace-selector',
  show_hidden_files: false,
  close_window_behavior: close,
  show_guide_assistant: false,
});

const provider = { id: 'custom-1', name: 'P', api_key: 'k', base_url: '', model: 'm', enabled: true, protocol: 'openai' };

let root: Root;
let host: HTMLDivElement;

async function render() {
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => {
    root.render(
      <I18nextProvider i18n={createI18n('en-US')}>
        <App />
      </I18nextProvider>,
    );
  });
  // Let the start-up chain of awaited calls settle.
  for (let i = 0; i < 20; i++) await act(async () => await new Promise((r) => setTimeout(r, 0)));
}

const text = () => document.body.textContent ?? '';

beforeEach(() => {
  // Expected failures are written to the debug console; keep the test output readable.
  vi.spyOn(console, 'debug').mockImplementation(() => {});
  window.matchMedia = ((q: string) => ({ matches: false, media: q, addEventListener() {}, removeEventListener() {} })) as never;
});
afterEach(() => {
  vi.restoreAllMocks();
  act(() => root.unmount());
  host.remove();
  document.body.innerHTML = '';
  delete window.__RUDEVEZIVI__;
});

describe('root flow', () => {
  it('keeps the AI set-up screen while the active id matches no provider', async () => {
    installBridge({
      get_preferences: () => prefs('ask'),
      cancel_close_request: () => null,
      get_ai_config: () => ({ providers: [provider], active_provider: 'custom-2' }),
      get_current_workspace: () => null,
    });
    await render();
    expect(text()).toContain('Configure AI Service');
  });

  it('restores the workspace of the run and opens it once', async () => {
    const { calls } = installBridge({
      get_preferences: () => prefs('ask'),
      cancel_close_request: () => null,
      get_ai_config: () => ({ providers: [provider], active_provider: 'custom-1' }),
      get_current_workspace: () => '/ws/one ',
      set_current_workspace: () => null,
      check_x_api_environment: () => ({ python: { kind: 'ready' } }),
    });
    await render();
    expect(calls.filter((c) => c.cmd === 'set_current_workspace').map((c) => c.args)).toEqual([{ path: '/ws/one' }]);
    expect(text()).toContain('Detail Workspace');
  });

  it('clears a stale workspace and shows the selector', async () => {
    const { calls } = installBridge({
      get_preferences: () => prefs('ask'),
      cancel_close_request: () => null,
      get_ai_config: () => ({ providers: [provider], active_provider: 'custom-1' }),
      get_current_workspace: () => '/gone',
      set_current_workspace: () => {
        throw 'Workspace path does not exist';
      },
      clear_current_workspace_command: () => null,
      report_frontend_log: () => null,
    });
    await render();
    expect(calls.some((c) => c.cmd === 'clear_current_workspace_command')).toBe(true);
    const report = calls.find((c) => c.cmd === 'report_frontend_log')?.args.payload as { source: string };
    expect(report.source).toBe('App.initializeWorkspace');
    expect(text()).toContain('Open a workspace');
  });
});

describe('workspace selector', () => {
  it('opens the settings dialog before any workspace exists', async () => {
    const { calls } = installBridge({
      get_preferences: () => prefs('ask'),
      cancel_close_request: () => null,
      get_ai_config: () => ({ providers: [provider], active_provider: 'custom-1' }),
      get_current_workspace: () => null,
    });
    await render();
    expect(document.querySelector('.settings-modal')).toBeNull();
    const selector = document.querySelector('[data-testid=workspace-selector]')!;
    const button = [...selector.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Settings');
    expect(button).toBeTruthy();
    await act(async () => button!.click());
    expect(document.querySelector('.settings-modal .page-title')?.textContent).toBe('System Preferences');
    expect(document.querySelector('[data-testid=workspace-selector]')).not.toBeNull();
    expect(calls.some((c) => c.cmd === 'set_current_workspace')).toBe(false);
  });
});

describe('opening a workspace', () => {
  it('asks the native side once for two quick requests of the same path', async () => {
    let finish: () => void = () => {};
    const { calls } = installBridge({
      get_preferences: () => prefs('ask'),
      cancel_close_request: () => null,
      get_ai_config: () => ({ providers: [provider], active_provider: 'custom-1' }),
      get_current_workspace: () => null,
      set_current_workspace: () => new Promise<null>((r) => (finish = () => r(null))),
      check_x_api_environment: () => ({ python: { kind: 'ready' } }),
    });
    await render();
    const input = document.querySelector<HTMLInputElement>('input[name=workspacePath]')!;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, '  /ws/two  ');
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    const form = input.closest('form')!;
    await act(async () => {
      form.requestSubmit();
      form.requestSubmit();
    });
    await act(async () => finish());
    for (let i = 0; i < 5; i++) await act(async () => await new Promise((r) => setTimeout(r, 0)));
    expect(calls.filter((c) => c.cmd === 'set_current_workspace').map((c) => c.args)).toEqual([{ path: '/ws/two' }]);
    expect(text()).toContain('Detail Workspace');
  });
});

describe('close requests', () => {
  it('follows the close behaviour; the menu quit always asks', async () => {
    for (const behavior of ['tray', 'quit', 'ask']) {
      const { calls, fire } = installBridge({
        get_preferences: () => prefs(behavior),
        cancel_close_request: () => null,
        hide_to_tray: () => null,
        quit_application_command: () => null,
        get_ai_config: () => ({ providers: [], active_provider: '' }),
        get_current_workspace: () => null,
      });
      await render();
      await fire('app-close-requested');
      const asked = text().includes('Close Rudevezivi?');
      expect(asked, behavior).toBe(behavior === 'ask');
      expect(calls.some((c) => c.cmd === 'hide_to_tray'), behavior).toBe(behavior === 'tray');
      expect(calls.some((c) => c.cmd === 'quit_application_command'), behavior).toBe(behavior === 'quit');
      if (!asked) {
        await fire('menu-quit-requested');
        expect(text(), behavior).toContain('Close Rudevezivi?');
      }
      act(() => root.unmount());
      host.remove();
      document.body.innerHTML = '';
    }
    await render();
  });

  it('starts with the dark theme when the preferences cannot be read', async () => {
    const { calls } = installBridge({
      get_preferences: () => {
        throw 'settings file is corrupt';
      },
      cancel_close_request: () => null,
      get_ai_config: () => ({ providers: [], active_provider: '' }),
      get_current_workspace: () => null,
    });
    await render();
    expect(document.documentElement.classList.contains('dark')).toBe(true);
    expect(calls.some((c) => c.cmd === 'cancel_close_request')).toBe(true);
  });
});

import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { I18nextProvider } from 'react-i18next';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ToastStack, UiServicesProvider } from '../app/services';
import { createI18n } from '../i18n';
import { requestAiSession } from '../lib/aiChat';
import { ChatPanel } from './ChatPanel';
import { ChatTabIndicator } from './ChatTabIndicator';
import { resetChatRequestQueueForTests } from './requestQueue';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Handler = (args: Record<string, any>) => unknown;
const WS = '/ws';
const session = (id: string, extra: Record<string, unknown> = {}) => ({ id, title: `Chat ${id}`, session_type: 'general', updated_at: Date.now(), message_count: 2, workspace: WS, ...extra });

// A stand-in for the shell's bridge: answers from a table, records every call, fires events.
function installBridge(handlers: Record<string, Handler>) {
  const calls: { cmd: string; args: Record<string, any> }[] = [];
  const listeners = new Map<string, ((e: { payload: unknown }) => void)[]>();
  const base: Record<string, Handler> = {
    get_ai_config: () => ({ active_provider: 'p', providers: [{ id: 'p', api_key: 'k', base_url: 'https://api.deepseek.com/anthropic' }] }),
    list_ai_sessions: () => [],
    list_ai_session_states: () => [],
    get_current_workspace: () => WS,
    get_permission_mode_v2: () => 'default',
    activate_ai_session: () => null,
    load_ai_session: () => ({ session: {}, messages: [], interrupted: false }),
  };
  window.__RUDEVEZIVI__ = {
    invoke: async (cmd, args = {}) => {
      calls.push({ cmd, args });
      if (cmd === 'plugin:event|emit') return null;
      const h = handlers[cmd] ?? base[cmd];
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
  return { calls, fire, named: (cmd: string) => calls.filter((c) => c.cmd === cmd) };
}

let root: Root;
let host: HTMLDivElement;
const settle = async () => {
  for (let i = 0; i < 15; i++) await act(async () => await new Promise((r) => setTimeout(r, 0)));
};
async function render(language: 'en-US' | 'zh-CN' = 'en-US', visible = true) {
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => {
    root.render(
      <I18nextProvider i18n={createI18n(language, false)}>
        <UiServicesProvider onOpenAiSettings={() => {}}>
          <ChatTabIndicator onShowPanel={() => {}} />
          <ChatPanel workspace={WS} visible={visible} onShowPanel={() => {}} />
          <ToastStack placement="chat" />
        </UiServicesProvider>
      </I18nextProvider>,
    );
  });
  await settle();
}
const q = <T extends Element = HTMLElement>(sel: string) => host.querySelector(sel) as T | null;
const text = () => document.body.textContent ?? '';
const click = async (el: Element | null) => {
  expect(el).toBeTruthy();
  await act(async () => (el as HTMLElement).click());
  await settle();
};
const button = (label: string | RegExp) =>
  Array.from(document.querySelectorAll('button')).find((b) => (typeof label === 'string' ? b.textContent?.trim() === label || b.getAttribute('aria-label') === label : label.test(b.textContent ?? ''))) ?? null;

beforeEach(() => {
  resetChatRequestQueueForTests();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  Element.prototype.scrollTo = function () {} as never;
});
afterEach(() => {
  vi.restoreAllMocks();
  act(() => root.unmount());
  host.remove();
  document.body.innerHTML = '';
  delete window.__RUDEVEZIVI__;
});

describe('chat sessions started from other screens', () => {
  it('a help request opens a product-guide session with full access and sends its message', async () => {
    const bridge = installBridge({ create_new_session: () => 'guide-1', update_ai_session_title: () => null, set_permission_mode_v2: () => null, send_ai_message: () => ({ request_id: 'r1', attachments: [] }) });
    // Asked before the chat window exists: it waits for the window and its list.
    requestAiSession({ info: () => {}, error: () => {} }, 'How do tasks work?');
    await render();
    expect(bridge.named('create_new_session')[0].args).toMatchObject({ workingDir: WS, sessionType: 'product_guide' });
    expect(bridge.named('update_ai_session_title')[0].args).toEqual({ workingDir: WS, sessionId: 'guide-1', title: 'Product Guide' });
    expect(bridge.named('set_permission_mode_v2')[0].args).toEqual({ sessionId: 'guide-1', mode: 'bypass' });
    expect(bridge.named('send_ai_message')[0].args).toMatchObject({ message: 'How do tasks work?', sessionId: 'guide-1', workingDir: WS });
    expect(text()).toContain('How do tasks work?');
  });

  it('without a message the newest product-guide session is reused', async () => {
    const bridge = installBridge({
      list_ai_sessions: () => [session('g-new', { session_type: 'product_guide' }), session('g-old', { session_type: 'product_guide' })],
      set_permission_mode_v2: () => null,
    });
    await render();
    await act(async () => requestAiSession({ info: () => {}, error: () => {} }));
    await settle();
    expect(bridge.named('create_new_session')).toHaveLength(0);
    expect(bridge.named('activate_ai_session')[0].args).toEqual({ sessionId: 'g-new', workingDir: WS });
    expect(bridge.named('set_permission_mode_v2')[0].args).toEqual({ sessionId: 'g-new', mode: 'bypass' });
    expect(bridge.named('send_ai_message')).toHaveLength(0);
  });

  it('a creation failure of an unavailable type is shown, nothing is sent', async () => {
    const bridge = installBridge({ create_new_session: () => Promise.reject('monetize_planning sessions are not available yet') });
    await render();
    await bridge.fire('rudevezivi-monetize-planning-new-session', { taskId: 't1', taskName: 'Series' });
    await settle();
    expect(text()).toContain('Failed to create session: monetize_planning sessions are not available yet');
    expect(bridge.named('send_ai_message')).toHaveLength(0);
  });
});

describe('history, dock and composer', () => {
  it('loads the next page with "load more" and filters what needs attention', async () => {
    const first = Array.from({ length: 50 }, (_, i) => session(`s${i}`));
    const bridge = installBridge({
      list_ai_sessions: (a) => (a.offset === 0 ? first.slice(0, a.limit) : [session('s50'), session('s49')]),
      list_ai_session_states: () => [{ session_id: 's3', status: 'waiting', status_text: 'Waiting for permission', active_request_id: 'r', started_at: 1, waiting_since: Date.now() }],
    });
    await render();
    await click(button('Chat History'));
    expect(host.querySelectorAll('[data-testid=chat-history] [role=listitem]')).toHaveLength(50);
    await click(q('[data-testid=chat-load-more]'));
    expect(bridge.named('list_ai_sessions').at(-1)!.args).toMatchObject({ limit: 50, offset: 50 });
    expect(host.querySelectorAll('[data-testid=chat-history] [role=listitem]')).toHaveLength(51);
    expect(q('[data-testid=chat-load-more]')).toBeNull();
    await click(button('Needs attention'));
    const rows = host.querySelectorAll('[data-testid=chat-history] [role=listitem]');
    expect(rows).toHaveLength(1);
    expect(rows[0].textContent).toContain('Chat s3');
    // The waiting session is in the dock and the header counts it.
    expect(q('[data-testid=chat-dock]')?.textContent).toContain('Waiting for approval');
    expect(q('[data-testid=chat-waiting]')?.textContent).toBe('1 waiting for you');
  });

  it('a pasted file over 5 MB stops the send; an unsupported one is named', async () => {
    const bridge = installBridge({ list_ai_sessions: () => [session('a')], load_ai_session: () => ({ session: {}, messages: [], interrupted: false }) });
    await render();
    await click(button('Chat History'));
    await click(host.querySelector('[role=listitem]'));
    const input = q<HTMLTextAreaElement>('textarea')!;
    const paste = async (files: File[]) => {
      const event = new Event('paste', { bubbles: true, cancelable: true }) as Event & { clipboardData: unknown };
      event.clipboardData = { files };
      await act(async () => input.dispatchEvent(event));
      await settle();
    };
    await paste([new File([new Uint8Array(6 * 1024 * 1024)], 'shot.png', { type: 'image/png' }), new File(['x'], 'doc.pdf', { type: 'application/pdf' })]);
    expect(text()).toContain('Unsupported paste format: doc.pdf');
    expect(q('[data-testid=chat-attachments]')?.textContent).toContain('shot.png');
    expect(text()).toContain('Currently using DeepSeek');
    await click(button('Send'));
    expect(text()).toContain('Attachment too large (limit 5 MB): shot.png');
    expect(bridge.named('send_ai_message')).toHaveLength(0);
  });

  it('switches the permission mode and reads it back', async () => {
    let mode = 'default';
    const bridge = installBridge({
      list_ai_sessions: () => [session('a')],
      get_permission_mode_v2: () => mode,
      set_permission_mode_v2: (a) => {
        mode = a.mode;
        return null;
      },
    });
    await render();
    await click(button('Chat History'));
    await click(host.querySelector('[role=listitem]'));
    await click(q('[data-testid=chat-mode]'));
    expect(text()).toContain('Modes');
    await click(button(/Read only/));
    expect(bridge.named('set_permission_mode_v2')[0].args).toEqual({ sessionId: 'a', mode: 'plan' });
    expect(q('[data-testid=chat-mode]')?.textContent).toContain('Read only');
    expect(text()).toContain('Permission mode switched to: Read only');
  });

  it('an insufficient balance opens the recharge dialog; an interrupted turn can be resent', async () => {
    const bridge = installBridge({
      list_ai_sessions: () => [session('a')],
      load_ai_session: () => ({
        session: {},
        interrupted: true,
        messages: [
          { id: 'u1', role: 'user', content: 'Summarise <b>notes</b>', timestamp: 1 },
          { id: 'a1', role: 'assistant', content: 'Partial **answer**', timestamp: 2, status: 'thinking' },
        ],
      }),
      send_ai_message: () => Promise.reject('INSUFFICIENT_BALANCE: top up'),
    });
    await render();
    await click(button('Chat History'));
    await click(host.querySelector('[role=listitem]'));
    expect(text()).toContain('This turn was interrupted');
    expect(host.querySelector('.chat-md strong')?.textContent).toBe('answer');
    await click(q('[data-testid=chat-resend]'));
    expect(bridge.named('send_ai_message')[0].args.message).toBe('Summarise <b>notes</b>');
    expect(document.querySelector('[data-testid=chat-balance]')?.textContent).toContain('token balance is insufficient');
    await click(button('Recharge'));
    expect(bridge.named('plugin:shell|open')[0].args.path).toMatch(/^https:\/\//);
  });
});

describe('history rename and delete', () => {
  it('renames with Enter (trimmed), ignores Escape and refuses to delete a running session', async () => {
    const bridge = installBridge({
      list_ai_sessions: () => [session('a'), session('b')],
      list_ai_session_states: () => [{ session_id: 'b', status: 'working', status_text: 'Thinking', active_request_id: 'r', started_at: Date.now(), waiting_since: null }],
      update_ai_session_title: () => null,
    });
    await render();
    await click(button('Chat History'));
    const items = () => Array.from(host.querySelectorAll('.chat-history-item'));
    const rename = async (index: number, value: string, key: string) => {
      await click(items()[index].querySelector('[aria-label=Rename]'));
      const field = q<HTMLInputElement>('.chat-rename')!;
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
      await act(async () => {
        setter.call(field, value);
        field.dispatchEvent(new Event('input', { bubbles: true }));
      });
      await act(async () => field.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true })));
      await settle();
    };
    await rename(0, '  Launch plan  ', 'Enter');
    await rename(0, 'Never saved', 'Escape');
    await rename(0, 'Chat a', 'Enter');
    expect(bridge.named('update_ai_session_title').map((c) => c.args)).toEqual([{ workingDir: WS, sessionId: 'a', title: 'Launch plan' }]);
    const runningDelete = items()[1].querySelector<HTMLButtonElement>('[aria-label=Delete]')!;
    expect(runningDelete.disabled).toBe(true);
    expect(runningDelete.title).toBe('This session is running. Switch to it and stop it first');
  });

  it('deleting the open session leaves no session; selection skips the open and running ones', async () => {
    let listed = [session('a'), session('b'), session('c'), session('d')];
    const bridge = installBridge({
      list_ai_sessions: () => listed,
      list_ai_session_states: () => [{ session_id: 'b', status: 'working', status_text: null, active_request_id: 'r', started_at: Date.now(), waiting_since: null }],
      delete_ai_session: (a) => {
        if (a.sessionId === 'd') return Promise.reject('database is locked');
        listed = listed.filter((s) => s.id !== a.sessionId);
        return null;
      },
      invalidate_storage_snapshot: () => Promise.reject('Command invalidate_storage_snapshot is not available yet'),
    });
    await render();
    await click(button('Chat History'));
    await click(host.querySelector('[role=listitem]'));
    await click(button('Chat History'));
    // Selection: "Select all" takes c and d only (a is open, b runs); one of them fails.
    await click(button('Select'));
    await click(button('Select all'));
    expect(text()).toContain('2 selected');
    await click(button('Delete selected'));
    await click(Array.from(document.querySelectorAll('.modal button, [role=dialog] button')).find((b) => b.textContent === 'Delete selected') ?? null);
    expect(bridge.named('delete_ai_session').map((c) => c.args.sessionId)).toEqual(['c', 'd']);
    expect(text()).toContain('1 deleted, 1 failed: database is locked');
    // The open session itself, with its inline confirmation.
    const first = host.querySelector('.chat-history-item')!;
    await click(first.querySelector('[aria-label=Delete]'));
    await click(button('Confirm'));
    expect(bridge.named('delete_ai_session').at(-1)!.args).toEqual({ workingDir: WS, sessionId: 'a' });
    expect(text()).toContain('Session deleted');
    expect(text()).toContain('Start Conversation');
  });
});

describe('request end', () => {
  it('a state row read before the request ended does not make the session busy again', async () => {
    let states: unknown[] = [];
    const bridge = installBridge({
      list_ai_sessions: () => [session('a')],
      list_ai_session_states: () => states,
      send_ai_message: () => ({ request_id: 'r1', attachments: [] }),
    });
    await render();
    await click(button('Chat History'));
    await click(host.querySelector('[role=listitem]'));
    const input = q<HTMLTextAreaElement>('textarea')!;
    const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!;
    await act(async () => {
      setter.call(input, 'hello');
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await click(button('Send'));
    expect(button('Stop generation')).toBeTruthy();
    // The host still lists the request as running when the window asks right after its end.
    states = [{ session_id: 'a', status: 'working', status_text: 'Thinking', active_request_id: 'r1', started_at: 1, waiting_since: null }];
    await bridge.fire('message-chunk', { session_id: 'a', request_id: 'r1', chunk: 'Hi **there**' });
    await bridge.fire('ai-request-end', { session_id: 'a', request_id: 'r1', result: 'success', final_text: 'Hi **there**' });
    await settle();
    expect(bridge.named('list_ai_session_states').length).toBeGreaterThan(1);
    expect(button('Stop generation')).toBeNull();
    expect(button('Send')).toBeTruthy();
    expect(host.querySelector('.chat-md strong')?.textContent).toBe('there');
  });
});

describe('sessions out of sight', () => {
  const running = () => [{ session_id: 'b', status: 'working', status_text: 'Running Bash tool', active_request_id: 'rb', started_at: Date.now(), waiting_since: null }];
  async function showA(bridgeHandlers: Record<string, Handler> = {}, visible = true) {
    const bridge = installBridge({ list_ai_sessions: () => [session('a'), session('b')], list_ai_session_states: running, ...bridgeHandlers });
    await render('en-US', visible);
    await click(button('Chat History'));
    await click(host.querySelector('[role=listitem]'));
    return bridge;
  }

  it('a background completion is told once on a card whose View opens it; the tab strip counts it', async () => {
    vi.spyOn(document, 'hasFocus').mockReturnValue(true);
    const bridge = await showA();
    expect(q('[data-testid=chat-indicator]')?.textContent).toBe('AI1 running');
    const end = { session_id: 'b', request_id: 'rb', result: 'success', final_text: 'done' };
    await bridge.fire('ai-request-end', end);
    await bridge.fire('ai-request-end', end);
    const cards = host.querySelectorAll('[data-testid=chat-outcome-done]');
    expect(cards).toHaveLength(1);
    expect(cards[0].textContent).toContain('Chat b completed');
    // Unread now: the indicator shows its dot instead of a count.
    expect(q('[data-testid=chat-indicator]')?.textContent).toBe('AI');
    expect(q('[data-testid=chat-indicator] .chat-dot-unread')).toBeTruthy();
    await click(button('View'));
    expect(bridge.named('load_ai_session').at(-1)!.args).toEqual({ workingDir: WS, sessionId: 'b' });
    expect(q('[data-testid=chat-outcome-cards]')).toBeNull();
    // Nothing is told about the session being looked at.
    await bridge.fire('permission-request', { session_id: 'b', permission_id: 'p1', request_id: 'rb2', tool: 'Bash', action: 'ls', reason: '', paths: [], remember_options: [], created_at: 1 });
    expect(q('[data-testid=chat-outcome-cards]')).toBeNull();
  });

  it('with the panel hidden a system notification is raised, and clicking it opens the session', async () => {
    vi.spyOn(document, 'hasFocus').mockReturnValue(true);
    const shown: { title: string; body: string; onclick?: () => void }[] = [];
    class FakeNotification {
      static permission = 'granted';
      static requestPermission = async () => 'granted';
      onclick?: () => void;
      constructor(
        public title: string,
        options: { body: string },
      ) {
        shown.push(Object.assign(this, { body: options.body }) as never);
      }
    }
    vi.stubGlobal('Notification', FakeNotification);
    try {
      const bridge = await showA({ show_main_window_command: () => null }, false);
      const end = { session_id: 'b', request_id: 'rb', result: 'error', error: 'Upstream  said\nno' };
      await bridge.fire('ai-request-end', end);
      await bridge.fire('ai-request-end', end);
      expect(shown.map((n) => [n.title, n.body])).toEqual([['AI session failed', 'Chat b: Upstream said no']]);
      await act(async () => shown[0].onclick!());
      await settle();
      expect(bridge.named('show_main_window_command')).toHaveLength(1);
      expect(bridge.named('load_ai_session').at(-1)!.args.sessionId).toBe('b');
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('opening a session brings back its oldest pending permission', async () => {
    const prompt = (id: string, created_at: number) => ({ permission_id: id, window_label: 'main', request_id: 'rb', session_id: 'b', tool: `Tool ${id}`, action: 'act', reason: 'why', paths: [], remember_options: [], created_at });
    await showA({ list_pending_permissions: (a) => (a.sessionId === 'b' ? [prompt('late', 20), prompt('early', 10)] : []), list_pending_user_questions: () => [] });
    await click(button('Chat History'));
    await click(host.querySelectorAll('[role=listitem]')[1]);
    expect(text()).toContain('Permission Required');
    expect(text()).toContain('Tool early');
    expect(q('[data-testid=chat-dock]')?.textContent).toContain('Waiting for approval');
  });
});

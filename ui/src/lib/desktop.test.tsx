import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { renderToStaticMarkup } from 'react-dom/server';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { initialFocus, Modal } from '../app/Modal';
import { keepInside } from '../frame/GuideAssistant';
import { closeItemTabs, initialNav, moveWorkspaceTabs, openItem, type NavState } from '../frame/layoutModel';
import { canDrop } from '../features/workspace/workspaceModel';
import { noteCallFailure, onConnectionChange, resetConnectionForTests } from './connection';
import { Markdown, parseMarkdown } from './markdown';
import { userError } from './userError';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const withTabs = (...paths: string[]): NavState =>
  paths.reduce((s, p) => openItem(s, 'workspace', p, { title: p.slice(p.lastIndexOf('/') + 1), workspace: '/ws' }), initialNav);

describe('workspace tabs follow moves and deletes', () => {
  it('renames tab ids, items and default titles of moved entries and what lies inside them', () => {
    const state = withTabs('/ws/a.txt', '/ws/dir/b.md', '/ws/dirty.txt');
    const moved = moveWorkspaceTabs(state, [['/ws/dir', '/ws/archive/dir']]);
    expect(moved.tabs.map((t) => [t.id, t.title])).toEqual([
      ['workspace:/ws/a.txt', 'a.txt'],
      ['workspace:/ws/archive/dir/b.md', 'b.md'],
      ['workspace:/ws/dirty.txt', 'dirty.txt'],
    ]);
    const renamedActive = moveWorkspaceTabs(state, [['/ws/dirty.txt', '/ws/clean.txt']]);
    expect(renamedActive.activeTabId).toBe('workspace:/ws/clean.txt');
    expect(renamedActive.tabs[2].title).toBe('clean.txt');
  });

  it('closes the tabs of deleted entries and of entries inside deleted folders only', () => {
    const state = withTabs('/ws/a.txt', '/ws/dir/b.md', '/ws/dirty.txt');
    expect(closeItemTabs(state, 'workspace', ['/ws/dir']).tabs.map((t) => t.itemId)).toEqual(['/ws/a.txt', '/ws/dirty.txt']);
  });
});

describe('drop targets', () => {
  it.each([
    ['into a sibling folder', ['/ws/a.txt'], '/ws/dir', true, ['x'], true],
    ['onto a file', ['/ws/a.txt'], '/ws/b.txt', false, [], false],
    ['a folder into itself', ['/ws/dir'], '/ws/dir', true, [], false],
    ['a folder into its own child', ['/ws/dir'], '/ws/dir/sub', true, [], false],
    ['into the folder it is already in', ['/ws/dir/a.txt'], '/ws/dir', true, ['a.txt'], false],
    ['onto a name already there', ['/ws/a.txt'], '/ws/dir', true, ['a.txt'], false],
  ] as const)('%s', (_, paths, target, isFolder, children, ok) => {
    expect(canDrop([...paths], target, isFolder, [...children])).toBe(ok);
  });
});

describe('markdown preview', () => {
  it('reads the blocks of a document', () => {
    const blocks = parseMarkdown('# Title\n\nline one\nline two\n\n- a\n- b\n\n1. x\n\n```\n<b>code</b>\n```\n> quote\n---');
    expect(blocks.map((b) => b.kind)).toEqual(['heading', 'paragraph', 'list', 'list', 'code', 'quote', 'rule']);
    expect(blocks[1]).toEqual({ kind: 'paragraph', text: 'line one line two' });
  });

  it('never turns file text into markup and links only to web addresses', () => {
    const html = renderToStaticMarkup(
      <Markdown source={'<img src=x onerror=alert(1)> **bold** [web](https://a.example) [local](file:///etc/passwd) [js](javascript:alert(1))'} />,
    );
    expect(html).not.toContain('<img');
    expect(html).toContain('&lt;img');
    expect(html).toContain('<strong>bold</strong>');
    expect(html).toContain('href="https://a.example"');
    expect(html).not.toContain('file:///');
    expect(html).not.toContain('javascript:');
  });
});

describe('the guide icon', () => {
  const area = { left: 48, top: 72, right: 648, bottom: 480 };
  it.each([
    ['inside stays', 300, 200, 300, 200],
    ['past the right and bottom edges', 2000, 2000, 648 - 64 - 24, 480 - 59 - 24],
    ['above and left of the area', 0, 0, 48 + 24, 72 + 24],
  ])('%s', (_, x, y, wantX, wantY) => {
    expect(keepInside(x, y, area)).toEqual({ x: wantX, y: wantY });
  });
  it('keeps its top-left corner inside an area too small for it', () => {
    const tiny = { left: 10, top: 10, right: 50, bottom: 40 };
    const p = keepInside(500, 500, tiny);
    expect(p.x).toBeGreaterThanOrEqual(10);
    expect(p.y).toBeGreaterThanOrEqual(10);
  });
});

describe('errors toward the user', () => {
  it.each([
    ['Command get_x is not available yet: its feature has not been built', 'This feature is not available in this version yet.'],
    ['Command get_x  not found', 'This feature is not available in this version yet.'],
    ['invalid args `path` for command `x`: missing', 'The request could not be processed. The details were written to the log.'],
    ['the connection to Rudevezivi is closed', 'Disconnected from Rudevezivi — reconnecting…'],
    ['The workspace folder does not exist: /a', 'The workspace folder does not exist: /a'],
  ])('%s', async (raw, shown) => {
    const { i18n } = await import('../i18n');
    await i18n.changeLanguage('en-US');
    window.__RUDEVEZIVI__ = { invoke: async () => null, listen: async () => () => {}, emit: async () => null };
    expect(userError(new Error(raw))).toBe(shown);
  });
});

describe('a lost connection', () => {
  afterEach(() => resetConnectionForTests());
  it('is reported once and reloads the page when the server answers again', async () => {
    vi.useFakeTimers();
    const changes: boolean[] = [];
    onConnectionChange((lost) => changes.push(lost));
    const reload = vi.fn();
    let up = false;
    const fetcher = vi.fn(async () => {
      if (!up) throw new Error('refused');
      return { ok: true } as Response;
    });
    expect(noteCallFailure('Command x not found', reload, fetcher)).toBe(false);
    expect(noteCallFailure('the connection to Rudevezivi is closed', reload, fetcher)).toBe(true);
    expect(noteCallFailure('the connection to Rudevezivi is closed', reload, fetcher)).toBe(true);
    expect(changes).toEqual([true]);
    await vi.advanceTimersByTimeAsync(3500);
    expect(reload).not.toHaveBeenCalled();
    up = true;
    await vi.advanceTimersByTimeAsync(2500);
    expect(reload).toHaveBeenCalledTimes(1);
    vi.useRealTimers();
  });
});

describe('dialogs', () => {
  it('focus a safe element first, never the destructive one', () => {
    const box = document.createElement('div');
    box.innerHTML = '<div class="modal-header"><button>x</button></div><p>Sure?</p><div class="dialog-actions"><button class="btn btn-danger">Delete</button><button class="btn">Cancel</button></div>';
    document.body.appendChild(box);
    Object.defineProperty(HTMLElement.prototype, 'offsetParent', { configurable: true, get: () => document.body });
    expect(initialFocus(box)?.textContent).toBe('Cancel');
    box.innerHTML = '<div class="dialog-actions"><button class="btn btn-danger">Delete</button></div><input name="n" />';
    expect(initialFocus(box)?.tagName).toBe('INPUT');
    box.remove();
  });

  it('close one level per Escape', async () => {
    const closed: string[] = [];
    const host = document.createElement('div');
    document.body.appendChild(host);
    const root = createRoot(host);
    const render = (inner: boolean) =>
      root.render(
        <Modal title="outer" onClose={() => closed.push('outer')}>
          <button>a</button>
          {inner && (
            <Modal title="inner" onClose={() => closed.push('inner')}>
              <button>b</button>
            </Modal>
          )}
        </Modal>,
      );
    await act(async () => render(true));
    await act(async () => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
    expect(closed).toEqual(['inner']);
    await act(async () => render(false));
    await act(async () => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
    expect(closed).toEqual(['inner', 'outer']);
    act(() => root.unmount());
    host.remove();
  });
});

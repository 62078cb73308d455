import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  checkName,
  clickSelection,
  debouncer,
  flattenRows,
  nearestExisting,
  outermostPaths,
  relativePath,
  rootDisplayName,
  type EntryMap,
  type WorkspaceEntry,
} from './workspaceModel';

const dir = (path: string, has_children = true): WorkspaceEntry => ({
  path,
  name: path.split('/').pop()!,
  kind: 'directory',
  extension: null,
  size: null,
  modified_at: null,
  has_children,
});
const file = (path: string, extension: string | null): WorkspaceEntry => ({
  path,
  name: path.split('/').pop()!,
  kind: 'file',
  extension,
  size: 1,
  modified_at: null,
  has_children: false,
});

describe('flattenRows', () => {
  const entries: EntryMap = {
    '/ws': [dir('/ws/docs'), dir('/ws/empty', false), file('/ws/a.png', 'png')],
    '/ws/docs': [file('/ws/docs/readme.md', 'md'), file('/ws/docs/data.bin', 'bin')],
  };
  it('nests only expanded folders and picks icons', () => {
    expect(flattenRows('/ws', entries, {}).map((r) => r.id)).toEqual(['/ws/docs', '/ws/empty', '/ws/a.png']);
    const rows = flattenRows('/ws', entries, { '/ws/docs': true });
    expect(rows.map((r) => [r.id, r.depth, r.icon])).toEqual([
      ['/ws/docs', 0, 'folder'],
      ['/ws/docs/readme.md', 1, 'markdown'],
      ['/ws/docs/data.bin', 1, 'file'],
      ['/ws/empty', 0, 'folder'],
      ['/ws/a.png', 0, 'image'],
    ]);
    expect(rows.find((r) => r.id === '/ws/empty')!.isBranch).toBe(false);
  });
});

describe('names and paths', () => {
  it.each([
    ['  a.txt  ', [], null],
    ['', [], 'empty'],
    ['..', [], 'dots'],
    ['a/b', [], 'slash'],
    ['a\\b', [], 'slash'],
    ['x'.repeat(256), [], 'tooLong'],
    ['a.txt', ['a.txt'], 'duplicate'],
  ])('checkName(%j)', (name, siblings, want) => {
    expect(checkName(name, siblings as string[])).toBe(want);
  });

  it('reduces to outermost paths and relativises', () => {
    expect(outermostPaths(['/ws/docs/a', '/ws/docs', '/ws/docs2'])).toEqual(['/ws/docs', '/ws/docs2']);
    expect(relativePath('/ws', '/ws')).toBe('.');
    expect(relativePath('/ws', '/ws/docs/a')).toBe('docs/a');
    expect(relativePath('/ws', '/other/x')).toBe('/other/x');
    expect(rootDisplayName('C:\\Users\\me\\proj')).toBe('proj');
    expect(rootDisplayName(null)).toBe('Workspace');
    expect(nearestExisting('/ws/a/b/c', '/ws', (p) => p === '/ws/a')).toBe('/ws/a');
    expect(nearestExisting('/ws/a/b/c', '/ws', () => false)).toBe('/ws');
  });
});

describe('clickSelection', () => {
  const visible = ['/ws', '/ws/a', '/ws/b', '/ws/c', '/ws/d'];
  const start = { primary: '/ws/b', selected: ['/ws/b'], anchor: '/ws/b' };
  it('selects ranges, toggles and plain clicks', () => {
    expect(clickSelection(start, '/ws/d', visible, { shift: true }).selected).toEqual(['/ws/b', '/ws/c', '/ws/d']);
    const toggled = clickSelection(start, '/ws/a', visible, { toggle: true });
    expect(toggled.selected).toEqual(['/ws/a', '/ws/b']);
    const removed = clickSelection(toggled, '/ws/a', visible, { toggle: true });
    expect(removed).toEqual({ primary: '/ws/b', selected: ['/ws/b'], anchor: '/ws/a' });
    expect(clickSelection(removed, '/ws/c', visible, {}).selected).toEqual(['/ws/c']);
    expect(clickSelection({ primary: '/ws', selected: ['/ws'], anchor: null }, '/ws/c', visible, { shift: true }).selected).toEqual(['/ws/c']);
  });
});

describe('debouncer', () => {
  afterEach(() => vi.useRealTimers());
  it('turns a burst of changes into one refresh', () => {
    vi.useFakeTimers();
    const fire = vi.fn();
    const d = debouncer(fire, 200);
    for (let i = 0; i < 10; i++) {
      d.poke();
      vi.advanceTimersByTime(15);
    }
    expect(fire).not.toHaveBeenCalled();
    vi.advanceTimersByTime(200);
    expect(fire).toHaveBeenCalledTimes(1);
  });
});

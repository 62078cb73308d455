import { describe, expect, it } from 'vitest';
import * as nav from './layoutModel';

function withTabs(ids: string[], active: string): nav.NavState {
  let s = nav.initialNav;
  for (const id of ids) s = nav.openItem(s, 'media-tools', id, { workspace: '/ws' });
  return nav.activateTab(s, `media-tools:${active}`);
}

describe('tabs', () => {
  it('closing the active tab activates its right neighbour, else the left one, else none', () => {
    let s = withTabs(['a', 'b', 'c'], 'b');
    s = nav.closeTab(s, 'media-tools:b');
    expect(s.activeTabId).toBe('media-tools:c');
    expect(s.selected['media-tools']).toBe('c');
    s = nav.closeTab(s, 'media-tools:c');
    expect(s.activeTabId).toBe('media-tools:a');
    s = nav.closeTab(s, 'media-tools:a');
    expect(s.tabs).toEqual([]);
    expect(s.activeTabId).toBeNull();
    expect(s.activeView).toBe('media-tools');
  });

  it('opening the same item twice keeps one tab', () => {
    let s = nav.openItem(nav.initialNav, 'media-tools', 'media-record:1', { title: 'One' });
    s = nav.openItem(nav.changeView(s, 'tasks'), 'media-tools', 'media-record:1', { title: 'Renamed' });
    expect(s.tabs).toHaveLength(1);
    expect(s.tabs[0].title).toBe('Renamed');
    expect(s.activeView).toBe('media-tools');
  });

  it('a context-menu click only selects', () => {
    const s = nav.openItem(nav.initialNav, 'tasks', 't1', { fromContextMenu: true });
    expect(s.tabs).toEqual([]);
    expect(s.selected.tasks).toBe('t1');
  });

  it('changing workspace closes the tabs of the other one', () => {
    let s = nav.openItem(nav.initialNav, 'workspace', '/old/a.json', { workspace: 'C:\\ws\\old' });
    s = nav.openItem(s, 'accounts', 'lb:1', { workspace: 'C:\\ws\\old' });
    s = nav.openItem(s, 'tasks', 't1', { workspace: 'C:/ws/new' });
    const next = nav.onWorkspaceChanged(s, 'C:\\ws\\new');
    expect(next.tabs.map((t) => t.id)).toEqual(['accounts:lb:1', 'tasks:t1']);
  });

  it('refuses a detail without an item id', () => {
    expect(() => nav.openItem(nav.initialNav, 'tasks', '')).toThrow();
  });
});

describe('geometry', () => {
  it('clamps the panel widths against the window', () => {
    expect(nav.clampRightWidth(900, 1600, 250, true)).toBe(800);
    expect(nav.clampRightWidth(900, 1300, 250, true)).toBe(1300 - 48 - 250 - 400);
    expect(nav.clampRightWidth(100, 1600, 250, true)).toBe(300);
    expect(nav.clampRightWidth(500, 900, 250, true)).toBe(300);
    expect(nav.clampLeftWidth(450, 1250, 440, true)).toBe(1250 - 48 - 440 - 400);
    expect(nav.clampLeftWidth(450, 1600, 440, true)).toBe(400);
    expect(nav.clampLeftWidth(350, 1300, 440, false)).toBe(350);
  });

  it('switches to compact below 1180 pixels', () => {
    expect(nav.isCompact(1100)).toBe(true);
    expect(nav.isCompact(1180)).toBe(false);
  });
});

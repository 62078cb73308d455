// The main window's navigation and geometry rules, free of React so they can be tested.

export const VIEWS = ['workspace', 'accounts', 'data-blocks', 'tasks', 'tool-plaza', 'media-tools', 'monetize'] as const;
export type ViewId = (typeof VIEWS)[number];

export const VIEW_KEY: Record<ViewId, string> = {
  workspace: 'workspace',
  accounts: 'accounts',
  'data-blocks': 'dataBlocks',
  tasks: 'tasks',
  'tool-plaza': 'toolPlaza',
  'media-tools': 'mediaTools',
  monetize: 'monetize',
};

export const ACTIVITY_BAR_WIDTH = 48;
export const LEFT_MIN = 180;
export const LEFT_MAX = 400;
export const RIGHT_MIN = 300;
export const RIGHT_MAX = 800;
export const CENTER_MIN = 400;
export const COMPACT_BELOW = 1180;

export interface Tab {
  id: string;
  view: ViewId;
  itemId: string;
  kind: 'detail' | 'create-task';
  title: string;
  icon?: string;
  data?: unknown;
  workspace?: string;
}

export interface NavState {
  activeView: ViewId;
  selected: Partial<Record<ViewId, string | null>>;
  tabs: Tab[];
  activeTabId: string | null;
}

export const initialNav: NavState = { activeView: 'workspace', selected: {}, tabs: [], activeTabId: null };

const TAB_WORKSPACE_VIEWS: ViewId[] = ['workspace', 'tasks', 'media-tools', 'monetize'];

export function tabId(view: ViewId, itemId: string): string {
  return `${view}:${itemId}`;
}

export function changeView(state: NavState, view: ViewId): NavState {
  const first = state.tabs.find((t) => t.view === view);
  return { ...state, activeView: view, activeTabId: first ? first.id : null };
}

export function openItem(
  state: NavState,
  view: ViewId,
  itemId: string,
  options: { title?: string; icon?: string; data?: unknown; workspace?: string | null; fromContextMenu?: boolean; selectOnly?: boolean } = {},
): NavState {
  if (!itemId) throw new Error('a detail tab needs an item id');
  const selected = { ...state.selected, [view]: itemId };
  if (options.fromContextMenu || options.selectOnly) return { ...state, selected };
  const id = tabId(view, itemId);
  const existing = state.tabs.find((t) => t.id === id);
  let tabs: Tab[];
  if (existing) {
    tabs = state.tabs.map((t) =>
      t.id === id ? { ...t, ...(options.title ? { title: options.title } : {}), ...(options.data !== undefined ? { data: options.data } : {}) } : t,
    );
  } else {
    const remembers = TAB_WORKSPACE_VIEWS.includes(view) || itemId.startsWith('custom:');
    tabs = [
      ...state.tabs,
      {
        id,
        view,
        itemId,
        kind: 'detail',
        title: options.title ?? itemId,
        ...(options.icon ? { icon: options.icon } : {}),
        data: options.data,
        ...(remembers && options.workspace ? { workspace: options.workspace } : {}),
      },
    ];
  }
  return { ...state, selected, tabs, activeTabId: id, activeView: view };
}

function activate(state: NavState, tabs: Tab[], active: Tab | undefined): NavState {
  if (!active) return { ...state, tabs, activeTabId: null };
  return {
    ...state,
    tabs,
    activeTabId: active.id,
    activeView: active.view,
    selected: { ...state.selected, [active.view]: active.itemId },
  };
}

/** Closes a tab; the tab now at its index becomes active, else the one before it, else none. */
export function closeTab(state: NavState, id: string): NavState {
  const index = state.tabs.findIndex((t) => t.id === id);
  if (index < 0) return state;
  const tabs = state.tabs.filter((t) => t.id !== id);
  if (state.activeTabId !== id) return { ...state, tabs };
  return activate(state, tabs, tabs[index] ?? tabs[index - 1]);
}

export function closeOtherTabs(state: NavState, id: string): NavState {
  const keep = state.tabs.filter((t) => t.id === id);
  return activate(state, keep, keep[0]);
}

export function closeAllTabs(state: NavState): NavState {
  return { ...state, tabs: [], activeTabId: null };
}

export function activateTab(state: NavState, id: string): NavState {
  const tab = state.tabs.find((t) => t.id === id);
  return tab ? activate(state, state.tabs, tab) : state;
}

const normalizePath = (p: string) => p.replace(/\\/g, '/');

/** Drops the tabs that belong to another workspace. */
export function onWorkspaceChanged(state: NavState, workspace: string): NavState {
  const target = normalizePath(workspace);
  const tabs = state.tabs.filter((t) => !t.workspace || normalizePath(t.workspace) === target);
  if (tabs.length === state.tabs.length) return state;
  if (tabs.some((t) => t.id === state.activeTabId)) return { ...state, tabs };
  return activate(state, tabs, tabs[0]);
}

export function openCreateTask(state: NavState, title: string): NavState {
  const id = 'tasks:create';
  if (state.tabs.some((t) => t.id === id)) return { ...state, activeTabId: id, activeView: 'tasks' };
  return {
    ...state,
    tabs: [...state.tabs, { id, view: 'tasks', itemId: 'create', kind: 'create-task', title }],
    activeTabId: id,
    activeView: 'tasks',
  };
}

function clamp(value: number, min: number, max: number): number {
  const upper = Math.max(min, max);
  return Math.min(Math.max(value, min), upper);
}

export function clampLeftWidth(width: number, windowWidth: number, rightWidth: number, rightVisible: boolean): number {
  const max = Math.min(LEFT_MAX, windowWidth - ACTIVITY_BAR_WIDTH - (rightVisible ? rightWidth : 0) - CENTER_MIN);
  return clamp(width, LEFT_MIN, max);
}

export function clampRightWidth(width: number, windowWidth: number, leftWidth: number, leftVisible: boolean): number {
  const max = Math.min(RIGHT_MAX, windowWidth - ACTIVITY_BAR_WIDTH - (leftVisible ? leftWidth : 0) - CENTER_MIN);
  return clamp(width, RIGHT_MIN, max);
}

export function isCompact(windowWidth: number): boolean {
  return windowWidth < COMPACT_BELOW;
}

const insideOrSame = (path: string, folder: string) => path === folder || path.startsWith(folder.endsWith('/') ? folder : `${folder}/`);
const lastSegment = (path: string) => path.slice(path.lastIndexOf('/') + 1);

/** Workspace tabs of moved entries (or entries inside moved folders) follow them to the new path. */
export function moveWorkspaceTabs(state: NavState, moves: [from: string, to: string][]): NavState {
  let activeTabId = state.activeTabId;
  const tabs = state.tabs.map((tab) => {
    if (tab.view !== 'workspace') return tab;
    const move = moves.find(([from]) => insideOrSame(tab.itemId, from));
    if (!move) return tab;
    const itemId = move[1] + tab.itemId.slice(move[0].length);
    const id = tabId('workspace', itemId);
    if (tab.id === state.activeTabId) activeTabId = id;
    const title = tab.title === lastSegment(tab.itemId) ? lastSegment(itemId) : tab.title;
    return { ...tab, id, itemId, title };
  });
  const selected = state.selected.workspace;
  const moved = selected ? moves.find(([from]) => insideOrSame(selected, from)) : undefined;
  return {
    ...state,
    tabs,
    activeTabId,
    selected: moved && selected ? { ...state.selected, workspace: moved[1] + selected.slice(moved[0].length) } : state.selected,
  };
}

/** Closes the tabs of these items (and, in the workspace view, of anything inside them). */
export function closeItemTabs(state: NavState, view: ViewId, itemIds: string[]): NavState {
  let next = state;
  for (const tab of state.tabs)
    if (tab.view === view && itemIds.some((id) => (view === 'workspace' ? insideOrSame(tab.itemId, id) : tab.itemId === id)))
      next = closeTab(next, tab.id);
  return next;
}

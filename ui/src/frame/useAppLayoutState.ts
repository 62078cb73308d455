import { useCallback, useEffect, useRef, useState } from 'react';
import { readLayout, storeLeftWidth, storeRightVisible, storeRightWidth } from '../lib/storage';
import * as nav from './layoutModel';

/** The main window's layout state: navigation, tabs, panel geometry and compact mode. */
export function useAppLayoutState(workspace: string) {
  const [state, setState] = useState<nav.NavState>(nav.initialNav);
  const [stored] = useState(readLayout);
  const [leftWidth, setLeftWidth] = useState(() => Math.min(Math.max(stored.leftWidth, nav.LEFT_MIN), nav.LEFT_MAX));
  const [rightWidth, setRightWidth] = useState(() => Math.min(Math.max(stored.rightWidth, nav.RIGHT_MIN), nav.RIGHT_MAX));
  // The AI panel starts closed: it holds no chat yet, and it never opens by itself.
  const [rightVisible, setRightVisibleState] = useState(false);
  const [leftVisible, setLeftVisible] = useState(true);
  const [windowWidth, setWindowWidth] = useState(() => window.innerWidth);
  const [drawerOpen, setDrawerOpen] = useState(false);
  const compact = nav.isCompact(windowWidth);

  useEffect(() => {
    const onResize = () => setWindowWidth(window.innerWidth);
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);

  useEffect(() => {
    setState((s) => nav.onWorkspaceChanged(s, workspace));
  }, [workspace]);

  // Crossing into the compact layout never turns the docked panel into an overlay.
  const wasCompact = useRef(compact);
  useEffect(() => {
    if (compact && !wasCompact.current) setRightVisibleState(false);
    if (!compact) setDrawerOpen(false);
    wasCompact.current = compact;
  }, [compact]);

  const setRightVisible = useCallback((visible: boolean) => {
    setRightVisibleState(visible);
    storeRightVisible(visible);
  }, []);

  const dragLeft = useCallback(
    (pointerX: number) => {
      const width = nav.clampLeftWidth(pointerX - nav.ACTIVITY_BAR_WIDTH, window.innerWidth, rightWidth, rightVisible);
      setLeftWidth(width);
      storeLeftWidth(width);
    },
    [rightWidth, rightVisible],
  );

  const dragRight = useCallback(
    (pointerX: number) => {
      const width = nav.clampRightWidth(window.innerWidth - pointerX, window.innerWidth, leftWidth, leftVisible);
      setRightWidth(width);
      storeRightWidth(width);
    },
    [leftWidth, leftVisible],
  );

  return {
    state,
    compact,
    drawerOpen,
    setDrawerOpen,
    leftWidth,
    rightWidth,
    rightVisible,
    setRightVisible,
    leftVisible,
    setLeftVisible,
    dragLeft,
    dragRight,
    changeView: (view: nav.ViewId) => {
      setDrawerOpen(false);
      setState((s) => nav.changeView(s, view));
    },
    openItem: (view: nav.ViewId, itemId: string, options?: Parameters<typeof nav.openItem>[3]) => {
      setDrawerOpen(false);
      setState((s) => nav.openItem(s, view, itemId, { workspace, ...options }));
    },
    closeTab: (id: string) => setState((s) => nav.closeTab(s, id)),
    closeOtherTabs: (id: string) => setState((s) => nav.closeOtherTabs(s, id)),
    closeAllTabs: () => setState((s) => nav.closeAllTabs(s)),
    activateTab: (id: string) => setState((s) => nav.activateTab(s, id)),
    closeActiveTab: () => setState((s) => (s.activeTabId ? nav.closeTab(s, s.activeTabId) : s)),
    movePaths: (moves: [string, string][]) => setState((s) => nav.moveWorkspaceTabs(s, moves)),
    closeItems: (view: nav.ViewId, itemIds: string[]) => setState((s) => nav.closeItemTabs(s, view, itemIds)),
  };
}

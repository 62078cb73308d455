import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { openSettings, useShell } from '../app/shellContext';
import { ToastStack, useToast } from '../app/services';
import { requestAiSession } from '../lib/aiChat';
import { startChatRequestQueue } from '../chat/requestQueue';
import { Modal } from '../app/Modal';
import { emit, nativeWindow } from '../native/bridge';
import { ListenerManager } from '../native/events';
import { readSortOrder, SORTABLE_VIEWS, storeSortOrder, type SortOrder } from '../lib/storage';
import { GuideAssistant } from './GuideAssistant';
import { Icon, VIEW_ICON } from './icons';
import { VIEWS, VIEW_KEY, type Tab, type ViewId } from './layoutModel';
import { TitleBar, type AppMenuItem } from './TitleBar';
import { useAppLayoutState } from './useAppLayoutState';
import { FileExplorer, FileIcon } from '../features/workspace/FileExplorer';
import type { FileKind } from '../features/workspace/workspaceModel';
import { WorkspaceDetail } from '../features/workspace/WorkspaceDetail';
import { MediaSidebar } from '../media/MediaSidebar';
import { MediaView } from '../media/MediaView';
import { ToolPlazaSidebar } from '../toolplaza/ToolPlazaSidebar';
import { ToolPlazaView } from '../toolplaza/ToolPlazaView';
import { ChatPanel } from '../chat/ChatPanel';
import { ChatTabIndicator } from '../chat/ChatTabIndicator';
import { TasksSidebar } from '../tasks/TasksSidebar';
import { TasksView } from '../tasks/TasksView';
import { AccountsSidebar } from '../accounts/AccountsSidebar';
import { AccountDetail, AccountsHome } from '../accounts/AccountDetail';
import { buildItems } from '../accounts/accountsModel';
import { useAccountLists } from '../accounts/useAccountLists';

function EmptyState({ icon, title, hint, children }: { icon?: ReactNode; title: string; hint?: string; children?: ReactNode }) {
  return (
    <div className="empty-state">
      {icon && <div className="empty-icon">{icon}</div>}
      <div className="empty-title">{title}</div>
      {hint && <div className="empty-hint">{hint}</div>}
      {children}
    </div>
  );
}

function Divider({ onDrag, side }: { onDrag: (x: number) => void; side: 'left' | 'right' }) {
  const onMouseDown = (e: React.MouseEvent) => {
    e.preventDefault();
    document.body.classList.add('resizing');
    const move = (ev: MouseEvent) => onDrag(ev.clientX);
    const up = () => {
      document.body.classList.remove('resizing');
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  };
  return <div className={`divider divider-${side}`} onMouseDown={onMouseDown} role="separator" aria-orientation="vertical" />;
}

const SORT_OPTIONS: { value: string; key: string; fallback: string }[] = [
  { value: 'createdAt:desc', key: 'sidebar.sort.newest', fallback: '最新优先' },
  { value: 'createdAt:asc', key: 'sidebar.sort.oldest', fallback: '最早优先' },
  { value: 'name:asc', key: 'sidebar.sort.nameAsc', fallback: '名称 A → Z' },
  { value: 'name:desc', key: 'sidebar.sort.nameDesc', fallback: '名称 Z → A' },
];

function SortSelect({ view }: { view: ViewId }) {
  const { t } = useTranslation();
  const [order, setOrder] = useState<SortOrder>(() => readSortOrder(view));
  useEffect(() => setOrder(readSortOrder(view)), [view]);
  return (
    <select
      className="select select-sm"
      aria-label={t('sidebar.sortLabel', '记录排序')}
      title={t('sidebar.sortLabel', '记录排序')}
      value={`${order.field}:${order.direction}`}
      onChange={(e) => {
        const [field, direction] = e.target.value.split(':') as [SortOrder['field'], SortOrder['direction']];
        const next = { field, direction };
        setOrder(next);
        storeSortOrder(view, next);
      }}
    >
      {SORT_OPTIONS.map((o) => (
        <option key={o.value} value={o.value}>
          {t(o.key, o.fallback)}
        </option>
      ))}
    </select>
  );
}

export function AppShell({
  workspace,
  showGuideAssistant,
  portConflict,
  onPortConflictHandled,
  onSwitchWorkspace,
  onCloseWorkspace,
}: {
  workspace: string;
  showGuideAssistant: boolean;
  portConflict: string | null;
  onPortConflictHandled: () => void;
  onSwitchWorkspace?: () => void;
  onCloseWorkspace?: () => void;
}) {
  const { t } = useTranslation();
  const toast = useToast();
  const { updateInfo } = useShell();
  const layout = useAppLayoutState(workspace);
  const { state, compact } = layout;
  const [menu, setMenu] = useState<{ x: number; y: number; tab: Tab } | null>(null);
  const tabStrip = useRef<HTMLDivElement>(null);
  const layoutRef = useRef(layout);
  layoutRef.current = layout;

  useEffect(() => {
    const onCloseTab = () => layoutRef.current.closeActiveTab();
    const onOpenAi = () => layoutRef.current.setRightVisible(true);
    window.addEventListener('app-close-tab-requested', onCloseTab);
    window.addEventListener('app-open-ai-panel', onOpenAi);
    const listeners = new ListenerManager();
    void listeners.add('rudevezivi-open-ai-panel', onOpenAi);
    startChatRequestQueue();
    return () => {
      window.removeEventListener('app-close-tab-requested', onCloseTab);
      window.removeEventListener('app-open-ai-panel', onOpenAi);
      listeners.dispose();
    };
  }, []);

  useEffect(() => {
    if (!menu) return;
    const close = () => setMenu(null);
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && close();
    window.addEventListener('mousedown', close);
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('mousedown', close);
      window.removeEventListener('keydown', onKey);
    };
  }, [menu]);

  // Escape closes the compact drawer (dialogs take their own Escape first).
  useEffect(() => {
    if (!compact || !layout.drawerOpen) return;
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && layoutRef.current.setDrawerOpen(false);
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [compact, layout.drawerOpen]);

  useEffect(() => {
    tabStrip.current?.querySelector('.tab.active')?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }, [state.activeTabId]);

  const view = state.activeView;
  const viewKey = VIEW_KEY[view];
  const accounts = useAccountLists();
  const reloadAccounts = accounts.reload;
  useEffect(() => {
    if (view === 'accounts') void reloadAccounts();
  }, [view, reloadAccounts]);
  const activeTab = state.tabs.find((x) => x.id === state.activeTabId) ?? null;
  const showLeft = layout.leftVisible && !compact;
  const showAiPanel = layout.rightVisible;

  const toggleAiPanel = () => {
    const next = !layout.rightVisible;
    layout.setRightVisible(next);
    if (next) {
      window.dispatchEvent(new CustomEvent('rudevezivi-ai-panel-reopened'));
      void emit('rudevezivi-ai-panel-reopened', null).catch(() => {});
    }
  };

  const headerActions: Partial<Record<ViewId, { icon: ReactNode; label: string }[]>> = {
    workspace: [
      { icon: <Icon.file size={15} />, label: t('sidebar.actions.newFile', '新建文件') },
      { icon: <Icon.folder size={15} />, label: t('sidebar.actions.newFolder', '新建文件夹') },
      { icon: <Icon.refresh size={15} />, label: t('sidebar.actions.refresh', '刷新') },
    ],
    'data-blocks': [
      { icon: <Icon.plus size={15} />, label: t('sidebar.actions.newDataBlock', '新建数据块') },
      { icon: <Icon.refresh size={15} />, label: t('sidebar.actions.refresh', '刷新') },
    ],
    tasks: [{ icon: <Icon.plus size={15} />, label: t('sidebar.actions.newTask', '新建任务') }],
  };

  const ViewIcon = VIEW_ICON[view];
  // One side panel, always mounted (docked, or a drawer in the compact layout), so the explorer
  // keeps its folders and selection across view switches and layout changes.
  const sideClass = compact ? `side-panel side-drawer ${layout.drawerOpen ? 'open' : ''}` : 'side-panel';
  const sideHidden = compact ? !layout.drawerOpen : !layout.leftVisible;
  const sidePanel = (
    <aside className={sideClass} style={compact ? undefined : { width: layout.leftWidth }} hidden={sideHidden} aria-label={t(`sidebar.${viewKey}.title`, view)}>
      <div className="side-header">
        <ViewIcon size={15} />
        <span className="side-title">{t(`sidebar.${viewKey}.title`, view)}</span>
        <span className="spacer" />
        {view !== 'workspace' && view !== 'tasks' && (headerActions[view] ?? []).map((a) => (
          // The actions act on lists that this version does not carry yet.
          <button key={a.label} className="icon-btn" title={a.label} aria-label={a.label} disabled>
            {a.icon}
          </button>
        ))}
        {compact && (
          <button className="icon-btn" aria-label={t('editorTabs.closeSidebar', '关闭侧边栏')} title={t('editorTabs.closeSidebar', '关闭侧边栏')} onClick={() => layout.setDrawerOpen(false)}>
            <Icon.close size={15} />
          </button>
        )}
      </div>
      {(SORTABLE_VIEWS as readonly string[]).includes(view) && (
        <div className="side-tools">
          <SortSelect view={view} />
        </div>
      )}
      <div className="side-body">
        <div className="side-view" hidden={view !== 'workspace'}>
          <FileExplorer
            workspace={workspace}
            onOpenFile={(path, label, kind) => layout.openItem('workspace', path, { title: label, icon: kind })}
            onPathsMoved={layout.movePaths}
            onDeleted={(paths) => layout.closeItems('workspace', paths)}
          />
        </div>
        {view === 'media-tools' && (
          <MediaSidebar
            onOpen={(itemId, label) => layout.openItem('media-tools', itemId, { title: label })}
            onDeleted={(itemIds) => layout.closeItems('media-tools', itemIds)}
          />
        )}
        {view === 'tasks' && (
          <TasksSidebar
            selected={activeTab?.view === 'tasks' ? activeTab.itemId : null}
            onOpen={(id, label) => layout.openItem('tasks', id, { title: label })}
          />
        )}
        {view === 'accounts' && (
          <AccountsSidebar
            lists={accounts.lists}
            loading={accounts.loading}
            selectedId={activeTab?.view === 'accounts' ? activeTab.itemId : null}
            onSelect={(item) => layout.openItem('accounts', item.id, { title: item.label })}
          />
        )}
        {view === 'tool-plaza' && (
          <ToolPlazaSidebar
            onOpen={(item) => layout.openItem('tool-plaza', item.id, { title: item.label, data: { toolType: item.toolType } })}
            onHome={() => layout.openItem('tool-plaza', 'plaza-home', { title: t('sidebar.toolPlaza.title', '工具广场') })}
            onDeleted={(id) => layout.closeTab(`tool-plaza:${id}`)}
          />
        )}
        {view !== 'workspace' && view !== 'media-tools' && view !== 'tasks' && view !== 'accounts' && view !== 'tool-plaza' && (
          <>
            <div className="side-description">{t(`sidebar.${viewKey}.description`, '')}</div>
            <EmptyState title={t(`sidebar.${viewKey}.empty`, '暂无内容')} hint={t('sidebar.pendingFeature', '此列表在当前版本中暂不可用。')} />
          </>
        )}
      </div>
    </aside>
  );

  let content: ReactNode;
  if (activeTab && activeTab.view === 'workspace') {
    content = <WorkspaceDetail key={activeTab.itemId} workspace={workspace} path={activeTab.itemId} />;
  } else if (activeTab?.view === 'media-tools' || (!activeTab && view === 'media-tools')) {
    const itemId = activeTab?.itemId ?? null;
    content = (
      <MediaView
        key={itemId ?? 'home'}
        itemId={itemId}
        onOpenTool={(id) => layout.openItem('media-tools', id, { title: t(`media.tools.${id}.label`) })}
        onOpenRecord={(id) => layout.openItem('media-tools', `media-record:${id}`, { title: id.slice(0, 8) })}
        onHome={() => itemId && layout.closeItems('media-tools', [itemId])}
      />
    );
  } else if (activeTab?.view === 'tasks' || (!activeTab && view === 'tasks')) {
    content = (
      <TasksView
        itemId={activeTab?.itemId ?? null}
        onOpen={(id, label) => layout.openItem('tasks', id, { title: label })}
        onClose={(id) => layout.closeItems('tasks', [id])}
      />
    );
  } else if (activeTab?.view === 'accounts' || (!activeTab && view === 'accounts')) {
    const itemId = activeTab?.itemId ?? null;
    const items = buildItems(accounts.lists);
    const selected = itemId ? items.find((i) => i.id === itemId) ?? null : null;
    content = itemId ? (
      <AccountDetail
        key={itemId}
        item={selected}
        onListsChanged={reloadAccounts}
        onClose={() => layout.closeItems('accounts', [itemId])}
      />
    ) : (
      <AccountsHome
        loading={accounts.loading}
        anyManaged={items.some((i) => i.isManaged)}
        instanceCount={accounts.instances.length}
        onConfigure={() => openSettings('local-bridge')}
        onAskAi={() => requestAiSession(toast, t('accounts.home.askAiMessage'))}
        onConnected={() => void reloadAccounts()}
      />
    );
  } else if (activeTab?.view === 'tool-plaza' || (!activeTab && view === 'tool-plaza')) {
    const plazaItem = activeTab?.itemId ?? null;
    content = (
      <ToolPlazaView
        key={plazaItem ?? 'home'}
        itemId={plazaItem}
        data={activeTab?.data}
        nav={{
          openTool: (id, title, data) => layout.openItem('tool-plaza', id, { title, data }),
          close: (id) => layout.closeItems('tool-plaza', [id]),
          home: () => plazaItem && layout.closeItems('tool-plaza', [plazaItem]),
          toAccounts: () => layout.changeView('accounts'),
        }}
      />
    );
  } else if (activeTab) {
    content = (
      <EmptyState
        icon={<Icon.info size={28} />}
        title={t('views.pendingTitle', '即将推出')}
        hint={t('views.pendingHint', '此页面尚未包含在当前版本的 Rudevezivi 中。')}
      />
    );
  } else if (view === 'workspace') {
    content = (
      <div className="ws-detail-frame">
        <div className="ws-detail-title muted">{t('workspace.detailTitle', '详情工作区')}</div>
        <WorkspaceDetail workspace={workspace} />
      </div>
    );
  } else {
    content = (
      <EmptyState
        icon={<ViewIcon size={30} />}
        title={t(`sidebar.${viewKey}.title`, view)}
        hint={t('views.pendingHint', '此页面尚未包含在当前版本的 Rudevezivi 中。')}
      />
    );
  }

  const aiPanel = (
    <aside className={`ai-panel ${compact ? 'ai-panel-compact' : ''}`} style={compact ? undefined : { width: layout.rightWidth }}>
      <div className="ai-header">
        <Icon.sparkle size={15} />
        <span>{t('chat.panelTitle', 'RudeveziviAI')}</span>
      </div>
      <div className="ai-body">
        <ChatPanel workspace={workspace} visible={showAiPanel} onShowPanel={() => layout.setRightVisible(true)} />
      </div>
      <ToastStack placement="chat" className="toast-stack-chat" />
    </aside>
  );

  // The stack lives in the centre column, so it already keeps clear of a docked AI panel; over a
  // compact (sliding) AI panel it moves to the top.
  const toastStyle: React.CSSProperties = compact && showAiPanel ? { top: 48, bottom: 'auto', right: 16 } : { right: 16 };

  const edit = (command: string) => () => {
    document.execCommand(command);
  };
  const menuItems: AppMenuItem[] = [
    { id: 'switch-workspace', label: t('appMenu.switchWorkspace', '切换工作区…'), onSelect: onSwitchWorkspace, disabled: !onSwitchWorkspace },
    { id: 'close-workspace', label: t('appMenu.closeWorkspace', '关闭工作区'), onSelect: onCloseWorkspace, disabled: !onCloseWorkspace },
    { id: 'sep-1', separator: true },
    { id: 'close-tab', label: t('appMenu.closeTab', '关闭标签页'), onSelect: () => layout.closeActiveTab(), disabled: !activeTab },
    { id: 'sep-2', separator: true },
    { id: 'undo', label: t('appMenu.undo', '撤销'), onSelect: edit('undo') },
    { id: 'redo', label: t('appMenu.redo', '重做'), onSelect: edit('redo') },
    { id: 'cut', label: t('appMenu.cut', '剪切'), onSelect: edit('cut') },
    { id: 'copy', label: t('appMenu.copy', '复制'), onSelect: edit('copy') },
    { id: 'paste', label: t('appMenu.paste', '粘贴'), onSelect: edit('paste') },
    { id: 'select-all', label: t('appMenu.selectAll', '全选'), onSelect: edit('selectAll') },
    { id: 'sep-3', separator: true },
    { id: 'minimize', label: t('appMenu.minimize', '最小化'), onSelect: () => void nativeWindow.minimize().catch(() => {}) },
    { id: 'maximize', label: t('appMenu.maximize', '最大化 / 还原'), onSelect: () => void nativeWindow.toggleMaximize().catch(() => {}) },
    { id: 'settings', label: t('appMenu.settings', '设置'), onSelect: () => openSettings() },
    { id: 'sep-4', separator: true },
    { id: 'quit', label: t('appMenu.quit', '退出'), onSelect: () => window.dispatchEvent(new CustomEvent('app-quit-requested')) },
  ];

  return (
    <div className="app-frame">
      <TitleBar
        leftVisible={compact ? layout.drawerOpen : layout.leftVisible}
        rightVisible={layout.rightVisible}
        onToggleLeft={() => (compact ? layout.setDrawerOpen(!layout.drawerOpen) : layout.setLeftVisible(!layout.leftVisible))}
        onToggleRight={toggleAiPanel}
        menu={menuItems}
      />
      <div className="main-row">
        <nav className="activity-bar" aria-label="Views">
          {VIEWS.map((v) => {
            const I = VIEW_ICON[v];
            const label = t(`sidebar.${VIEW_KEY[v]}.title`, v);
            return (
              <button
                key={v}
                className={`activity-btn ${v === view ? 'active' : ''}`}
                title={label}
                aria-label={label}
                aria-pressed={v === view}
                onClick={() => layout.changeView(v)}
              >
                <I size={20} />
              </button>
            );
          })}
          <span className="spacer" />
          <div className="activity-divider" />
          <button
            className="activity-btn"
            data-testid="open-settings"
            title={updateInfo ? t('activityBar.updateAvailable', '发现新版本') : t('activityBar.settings', '设置')}
            aria-label={updateInfo ? t('activityBar.updateAvailableLabel', '发现新版本，点击打开设置') : t('activityBar.settings', '设置')}
            onClick={() => openSettings()}
          >
            <Icon.settings size={20} />
            {updateInfo && <span className="update-dot" />}
          </button>
        </nav>
        {compact && layout.drawerOpen && <div className="drawer-backdrop" onMouseDown={() => layout.setDrawerOpen(false)} />}
        {sidePanel}
        {showLeft && <Divider side="left" onDrag={layout.dragLeft} />}
        <main className="center">
          <div className="tab-strip">
            {compact && (
              <button className="icon-btn drawer-btn" aria-label={t('editorTabs.openSidebar', '打开侧边栏')} title={t('editorTabs.openSidebar', '打开侧边栏')} onClick={() => layout.setDrawerOpen(true)}>
                <Icon.menu size={16} />
              </button>
            )}
            <div className="tabs" ref={tabStrip}>
              {state.tabs.map((tab) => (
                <div
                  key={tab.id}
                  className={`tab ${tab.id === state.activeTabId ? 'active' : ''}`}
                  onClick={() => layout.activateTab(tab.id)}
                  onContextMenu={(e) => {
                    e.preventDefault();
                    setMenu({ x: Math.min(e.clientX, window.innerWidth - 172), y: Math.min(e.clientY, window.innerHeight - 112), tab });
                  }}
                  title={tab.title}
                >
                  {tab.view === 'workspace' && (
                    <span className={`ws-icon ws-icon-${tab.icon ?? 'file'}`}>
                      <FileIcon kind={(tab.icon as FileKind | undefined) ?? 'file'} size={13} />
                    </span>
                  )}
                  <span className="tab-title">{tab.title}</span>
                  <button
                    className="tab-close"
                    aria-label={t('editorTabs.close', '关闭')}
                    onClick={(e) => {
                      e.stopPropagation();
                      layout.closeTab(tab.id);
                    }}
                  >
                    <Icon.close size={12} />
                  </button>
                </div>
              ))}
            </div>
            <ChatTabIndicator onShowPanel={() => layout.setRightVisible(true)} />
            <button
              className={`ai-toggle ${layout.rightVisible ? 'on' : ''}`}
              title={layout.rightVisible ? t('editorTabs.hideAiPanel', '隐藏 RudeveziviAI 面板') : t('editorTabs.showAiPanel', '显示 RudeveziviAI 面板')}
              aria-label={layout.rightVisible ? t('editorTabs.hideAiPanel', '隐藏 RudeveziviAI 面板') : t('editorTabs.showAiPanel', '显示 RudeveziviAI 面板')}
              onClick={toggleAiPanel}
            >
              <Icon.sparkle size={14} />
              <span>{t('editorTabs.aiPanelLabel', 'RudeveziviAI')}</span>
            </button>
          </div>
          <div className="content">{content}</div>
          <ToastStack placement="content" className="toast-stack-content" style={toastStyle} />
        </main>
        {showAiPanel && !compact && <Divider side="right" onDrag={layout.dragRight} />}
        {/* A hidden panel stays mounted so background chat sessions keep their state and notices. */}
        {!compact && <div style={{ display: showAiPanel ? 'contents' : 'none' }}>{aiPanel}</div>}
      </div>
      {compact && (
        <div
          className={showAiPanel ? 'drawer-backdrop' : undefined}
          style={showAiPanel ? undefined : { display: 'none' }}
          onMouseDown={(e) => showAiPanel && e.target === e.currentTarget && layout.setRightVisible(false)}
        >
          {aiPanel}
        </div>
      )}
      {menu && (
        <div className="context-menu" style={{ left: Math.max(12, menu.x), top: Math.max(12, menu.y) }} onMouseDown={(e) => e.stopPropagation()}>
          <button onClick={() => (layout.closeTab(menu.tab.id), setMenu(null))}>{t('editorTabs.close', '关闭')}</button>
          <div className="menu-divider" />
          <button onClick={() => (layout.closeOtherTabs(menu.tab.id), setMenu(null))}>{t('editorTabs.closeOthers', '关闭其他')}</button>
          <button onClick={() => (layout.closeAllTabs(), setMenu(null))}>{t('editorTabs.closeAll', '全部关闭')}</button>
        </div>
      )}
      {showGuideAssistant && <GuideAssistant onHelp={() => requestAiSession(toast)} />}
      {portConflict && (
        <Modal title={t('app.portConflict.title', 'VorizEvovid 启动失败：端口冲突')} onClose={onPortConflictHandled} width={500} closeLabel={t('common.close', '关闭')}>
          <p className="dialog-message">{t('app.portConflict.message', '以下端口已被其他进程占用：')}</p>
          <pre className="code-block">{portConflict}</pre>
          <p className="muted">{t('app.portConflict.hint', '')}</p>
          <div className="dialog-actions">
            <button className="btn" onClick={onPortConflictHandled}>
              {t('app.portConflict.later', '稍后')}
            </button>
            <button
              className="btn btn-primary"
              onClick={() => {
                onPortConflictHandled();
                openSettings('local-bridge');
              }}
            >
              {t('app.portConflict.openSettings', '打开 VorizEvovid 设置')}
            </button>
          </div>
        </Modal>
      )}
    </div>
  );
}

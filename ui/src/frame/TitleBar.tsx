import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { nativeWindow } from '../native/bridge';
import { Icon } from './icons';

/** The custom title bar: product name (drag area), panel toggles and window buttons. */
export interface AppMenuItem {
  id: string;
  label?: string;
  separator?: boolean;
  disabled?: boolean;
  onSelect?: () => void;
}

/** The application menu of the title bar (the window has no native menu bar). */
function AppMenu({ items }: { items: AppMenuItem[] }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const list = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (!open) return;
    list.current?.querySelector<HTMLElement>('[role=menuitem]:not([disabled])')?.focus();
    const close = (e: MouseEvent) => !list.current?.contains(e.target as Node) && !button.current?.contains(e.target as Node) && setOpen(false);
    window.addEventListener('mousedown', close);
    return () => window.removeEventListener('mousedown', close);
  }, [open]);
  const onKey = (e: React.KeyboardEvent) => {
    const entries = Array.from(list.current?.querySelectorAll<HTMLElement>('[role=menuitem]:not([disabled])') ?? []);
    const at = entries.indexOf(document.activeElement as HTMLElement);
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      setOpen(false);
      button.current?.focus();
    } else if (e.key === 'ArrowDown') {
      e.preventDefault();
      entries[(at + 1) % entries.length]?.focus();
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      entries[(at - 1 + entries.length) % entries.length]?.focus();
    }
  };
  return (
    <div className="app-menu">
      <button
        ref={button}
        className={`icon-btn ${open ? 'on' : ''}`}
        aria-label={t('appMenu.label', '应用菜单')}
        title={t('appMenu.label', '应用菜单')}
        aria-haspopup="menu"
        aria-expanded={open}
        data-testid="app-menu"
        onClick={() => setOpen((o) => !o)}
      >
        <Icon.menu size={16} />
      </button>
      {open && (
        <div ref={list} className="context-menu app-menu-list" role="menu" onKeyDown={onKey}>
          {items.map((item) =>
            item.separator ? (
              <div key={item.id} className="menu-divider" />
            ) : (
              <button
                key={item.id}
                role="menuitem"
                disabled={item.disabled}
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => {
                  setOpen(false);
                  item.onSelect?.();
                }}
              >
                {item.label}
              </button>
            ),
          )}
        </div>
      )}
    </div>
  );
}

export function TitleBar({
  inert = false,
  leftVisible = true,
  rightVisible = true,
  onToggleLeft,
  onToggleRight,
  menu,
}: {
  inert?: boolean;
  leftVisible?: boolean;
  rightVisible?: boolean;
  onToggleLeft?: () => void;
  onToggleRight?: () => void;
  menu?: AppMenuItem[];
}) {
  const { t } = useTranslation();
  const [maximized, setMaximized] = useState(false);

  useEffect(() => {
    let live = true;
    const read = () =>
      nativeWindow
        .isMaximized()
        .then((value) => {
          if (!live) return;
          setMaximized(!!value);
          document.documentElement.setAttribute('data-window-maximized', value ? 'true' : 'false');
        })
        .catch(() => {});
    void read();
    window.addEventListener('resize', read);
    return () => {
      live = false;
      window.removeEventListener('resize', read);
    };
  }, []);

  const run = (op: () => Promise<unknown>) => () => void op().catch((e) => console.warn('window operation failed:', e));

  return (
    <header className="titlebar">
      <div
        className="titlebar-drag"
        onMouseDown={(e) => {
          if (e.button !== 0 || (e.target as HTMLElement).closest('button')) return;
          if (e.detail === 2) return;
          void nativeWindow.startDragging().catch(() => {});
        }}
        onDoubleClick={run(nativeWindow.toggleMaximize)}
      >
        {menu && <AppMenu items={menu} />}
        <span className="titlebar-logo" aria-hidden="true" />
        <span className="titlebar-name">Rudevezivi</span>
        <div className="titlebar-toggles">
          <button
            className={`icon-btn ${leftVisible && !inert ? 'on' : ''}`}
            disabled={inert}
            title={leftVisible ? t('titlebar.hideLeftSidebar', '隐藏左侧边栏') : t('titlebar.showLeftSidebar', '显示左侧边栏')}
            aria-label={leftVisible ? t('titlebar.hideLeftSidebar', '隐藏左侧边栏') : t('titlebar.showLeftSidebar', '显示左侧边栏')}
            onClick={onToggleLeft}
          >
            <Icon.sidebarLeft size={16} />
          </button>
          <button
            className={`icon-btn ${rightVisible && !inert ? 'on' : ''}`}
            disabled={inert}
            title={rightVisible ? t('titlebar.hideRightPanel', '隐藏右侧面板') : t('titlebar.showRightPanel', '显示右侧面板')}
            aria-label={rightVisible ? t('titlebar.hideRightPanel', '隐藏右侧面板') : t('titlebar.showRightPanel', '显示右侧面板')}
            onClick={onToggleRight}
          >
            <Icon.sidebarRight size={16} />
          </button>
        </div>
      </div>
      <div className="titlebar-window">
        <button className="win-btn" title={t('titlebar.minimize', '最小化')} aria-label={t('titlebar.minimize', '最小化')} onClick={run(nativeWindow.minimize)}>
          <Icon.minimize size={14} />
        </button>
        <button
          className="win-btn"
          title={maximized ? t('titlebar.restore', '还原') : t('titlebar.maximize', '最大化')}
          aria-label={maximized ? t('titlebar.restore', '还原') : t('titlebar.maximize', '最大化')}
          onClick={run(nativeWindow.toggleMaximize)}
        >
          {maximized ? <Icon.restore size={14} /> : <Icon.maximize size={13} />}
        </button>
        <button className="win-btn win-close" title={t('titlebar.close', '关闭')} aria-label={t('titlebar.close', '关闭')} onClick={run(nativeWindow.close)}>
          <Icon.close size={14} />
        </button>
      </div>
    </header>
  );
}

import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { nativeWindow } from '../native/bridge';
import { Icon } from './icons';

/** The custom title bar: product name (drag area), panel toggles and window buttons. */
export function TitleBar({
  inert = false,
  leftVisible = true,
  rightVisible = true,
  onToggleLeft,
  onToggleRight,
}: {
  inert?: boolean;
  leftVisible?: boolean;
  rightVisible?: boolean;
  onToggleLeft?: () => void;
  onToggleRight?: () => void;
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

import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Modal } from '../app/Modal';
import { useShell } from '../app/shellContext';
import { DEFAULT_STARTUP } from '../lib/preferences';
import { commands } from '../native/commands';

const W = 64;
const H = 59;
const MARGIN = 24;

export interface Area {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

/** The content area the icon lives in: the centre column, else the window below the title bar. */
function contentArea(): Area {
  const centre = document.querySelector('.center')?.getBoundingClientRect();
  if (centre && centre.width > 0 && centre.height > 0) return { left: centre.left, top: centre.top, right: centre.right, bottom: centre.bottom };
  return { left: 0, top: 36, right: window.innerWidth, bottom: window.innerHeight };
}

/** Keeps the icon's box inside `area` with a margin (the top-left corner wins when it cannot fit). */
export function keepInside(x: number, y: number, area: Area = contentArea()) {
  const margin = Math.min(MARGIN, Math.max(0, (area.right - area.left - W) / 2), Math.max(0, (area.bottom - area.top - H) / 2));
  return {
    x: Math.min(Math.max(x, area.left + margin), Math.max(area.left + margin, area.right - W - margin)),
    y: Math.min(Math.max(y, area.top + margin), Math.max(area.top + margin, area.bottom - H - margin)),
  };
}

/** The floating product-guide button of the main layout (draggable; a short press opens it). */
export function GuideAssistant({ onHelp }: { onHelp: () => void }) {
  const { t } = useTranslation();
  const { preferences, reloadPreferences } = useShell();
  const [pos, setPos] = useState(() => keepInside(window.innerWidth - W - MARGIN, window.innerHeight - H - MARGIN - 80));
  const [open, setOpen] = useState(false);
  const [hidden, setHidden] = useState(false);
  const drag = useRef<{ sx: number; sy: number; ox: number; oy: number; moved: boolean } | null>(null);

  // Any change of the window or of the content area (panels opening, dividers) clamps it again.
  useEffect(() => {
    const clamp = () => setPos((p) => {
      const next = keepInside(p.x, p.y);
      return next.x === p.x && next.y === p.y ? p : next;
    });
    clamp();
    window.addEventListener('resize', clamp);
    const centre = document.querySelector('.center');
    const observer = typeof ResizeObserver !== 'undefined' && centre ? new ResizeObserver(clamp) : null;
    if (observer && centre) observer.observe(centre);
    return () => {
      window.removeEventListener('resize', clamp);
      observer?.disconnect();
    };
  }, []);

  useEffect(() => setHidden(false), [preferences]);
  if (hidden) return null;

  const onPointerDown = (e: React.PointerEvent) => {
    (e.target as Element).setPointerCapture?.(e.pointerId);
    drag.current = { sx: e.clientX, sy: e.clientY, ox: pos.x, oy: pos.y, moved: false };
  };
  const onPointerMove = (e: React.PointerEvent) => {
    const d = drag.current;
    if (!d) return;
    const dx = e.clientX - d.sx;
    const dy = e.clientY - d.sy;
    if (Math.abs(dx) >= 5 || Math.abs(dy) >= 5) d.moved = true;
    if (d.moved) setPos(keepInside(d.ox + dx, d.oy + dy));
  };
  const onPointerUp = () => {
    const d = drag.current;
    drag.current = null;
    if (d && !d.moved) setOpen(true);
  };

  const hideForever = async () => {
    setOpen(false);
    setHidden(true);
    try {
      const wire = await commands.getPreferences();
      await commands.savePreferences({
        language: wire.language,
        theme: wire.theme,
        startup: wire.startup || DEFAULT_STARTUP,
        show_hidden_files: wire.show_hidden_files,
        close_window_behavior: wire.close_window_behavior,
        show_guide_assistant: false,
      });
      await reloadPreferences();
    } catch (error) {
      console.warn('Failed to hide the guide assistant:', error);
    }
  };

  return (
    <>
      <button
        className="guide-assistant"
        style={{ left: pos.x, top: pos.y }}
        aria-label={t('app.guide.iconLabel', '产品助手')}
        title={t('app.guide.iconLabel', '产品助手')}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
      >
        <img src="./guide-assistant.svg" width={W} height={H} alt="" draggable={false} />
      </button>
      {open && (
        <Modal title={t('app.guide.title', '产品助手')} onClose={() => setOpen(false)} width={380} closeLabel={t('common.close', '关闭')}>
          <p className="dialog-message">{t('app.guide.message', '需要帮助了解 Rudevezivi 的功能和使用方法吗？')}</p>
          <div className="dialog-actions">
            <button className="btn" onClick={() => void hideForever()}>
              {t('app.guide.hide', '不再显示')}
            </button>
            <button
              className="btn btn-primary"
              onClick={() => {
                setOpen(false);
                onHelp();
              }}
            >
              {t('app.guide.help', '使用帮助')}
            </button>
          </div>
        </Modal>
      )}
    </>
  );
}

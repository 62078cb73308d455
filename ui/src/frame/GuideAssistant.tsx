import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Modal } from '../app/Modal';
import { useShell } from '../app/shellContext';
import { DEFAULT_STARTUP } from '../lib/preferences';
import { emit } from '../native/bridge';
import { commands } from '../native/commands';

const W = 64;
const H = 59;
const MARGIN = 24;

function keepInside(x: number, y: number) {
  return {
    x: Math.min(Math.max(x, MARGIN), Math.max(MARGIN, window.innerWidth - W - MARGIN)),
    y: Math.min(Math.max(y, MARGIN), Math.max(MARGIN, window.innerHeight - H - MARGIN)),
  };
}

/** The floating product-guide button of the main layout (draggable; a short press opens it). */
export function GuideAssistant({ onShowAiPanel }: { onShowAiPanel: () => void }) {
  const { t } = useTranslation();
  const { preferences, reloadPreferences } = useShell();
  const [pos, setPos] = useState(() => keepInside(window.innerWidth - W - MARGIN, window.innerHeight - H - MARGIN - 80));
  const [open, setOpen] = useState(false);
  const [hidden, setHidden] = useState(false);
  const drag = useRef<{ sx: number; sy: number; ox: number; oy: number; moved: boolean } | null>(null);

  useEffect(() => {
    const onResize = () => setPos((p) => keepInside(p.x, p.y));
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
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
                onShowAiPanel();
                void emit('rudevezivi-product-guide-new-session', {}).catch(() => {});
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

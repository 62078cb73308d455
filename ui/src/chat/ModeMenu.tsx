import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Icon } from '../frame/icons';

export const PERMISSION_MODES = [
  { id: 'default', key: 'default', icon: Icon.info },
  { id: 'accept_edits', key: 'acceptEdits', icon: Icon.edit },
  { id: 'plan', key: 'plan', icon: Icon.fileText },
  { id: 'bypass', key: 'bypass', icon: Icon.sparkle },
] as const;

/** The permission-mode button of the composer and its menu. */
export function ModeMenu({ mode, onChoose }: { mode: string; onChoose: (mode: string) => void }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const current = PERMISSION_MODES.find((m) => m.id === mode) ?? PERMISSION_MODES[0];

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (!box.current?.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && setOpen(false);
    window.addEventListener('mousedown', onDown);
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('mousedown', onDown);
      window.removeEventListener('keydown', onKey);
    };
  }, [open]);

  return (
    <div className="chat-mode" ref={box}>
      <button className="btn btn-ghost btn-sm" aria-haspopup="menu" aria-expanded={open} data-testid="chat-mode" onClick={() => setOpen((o) => !o)}>
        <current.icon size={13} /> {t(`chat.mode.${current.key}.label`)}
      </button>
      {open && (
        <div className="chat-mode-menu" role="menu">
          <div className="chat-mode-head">
            <span>{t('chat.mode.title')}</span>
            <span className="muted">{t('chat.mode.hint')}</span>
          </div>
          {PERMISSION_MODES.map((m) => (
            <button
              key={m.id}
              role="menuitemradio"
              aria-checked={m.id === mode}
              className={`chat-mode-item ${m.id === mode ? 'active' : ''}`}
              onClick={() => {
                setOpen(false);
                if (m.id !== mode) onChoose(m.id);
              }}
            >
              <span aria-hidden className="chat-mode-icon">
                <m.icon size={14} />
              </span>
              <span className="chat-mode-text">
                <span className="chat-mode-label">{t(`chat.mode.${m.key}.label`)}</span>
                <span className="muted">{t(`chat.mode.${m.key}.description`)}</span>
              </span>
              {m.id === mode && <span aria-hidden>✓</span>}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

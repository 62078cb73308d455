import { useEffect, type ReactNode } from 'react';
import { createPortal } from 'react-dom';

export function Modal({
  title,
  children,
  onClose,
  width = 480,
  role = 'dialog',
  closeLabel = 'Close',
  closeDisabled = false,
  className,
}: {
  title?: ReactNode;
  children: ReactNode;
  onClose: () => void;
  width?: number | string;
  role?: 'dialog' | 'alertdialog';
  closeLabel?: string;
  closeDisabled?: boolean;
  className?: string;
}) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !closeDisabled) onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose, closeDisabled]);
  return createPortal(
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && !closeDisabled && onClose()}>
      <div className={`modal ${className ?? ''}`} role={role} aria-modal="true" style={{ width }}>
        {title !== undefined && (
          <div className="modal-header">
            <div className="modal-title">{title}</div>
            <button className="icon-btn" aria-label={closeLabel} onClick={onClose} disabled={closeDisabled}>
              <svg width="14" height="14" viewBox="0 0 14 14" aria-hidden="true">
                <path d="M3 3l8 8M11 3l-8 8" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round" />
              </svg>
            </button>
          </div>
        )}
        <div className="modal-body">{children}</div>
      </div>
    </div>,
    document.body,
  );
}

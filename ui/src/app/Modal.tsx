import { useEffect, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// Open dialogs with the order they were opened in (a parent renders before a dialog it holds):
// Escape and Tab belong to the last opened one only.
let opened = 0;
const stack: { root: HTMLElement; order: number }[] = [];
const isTop = (root: HTMLElement) => stack.length > 0 && stack.reduce((a, b) => (b.order > a.order ? b : a)).root === root;

function focusables(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => el.offsetParent !== null || el === document.activeElement);
}

/** The element a dialog focuses first: a field, else a safe action, else its close button. Never a destructive one. */
export function initialFocus(root: HTMLElement): HTMLElement | null {
  const all = focusables(root);
  const field = all.find((el) => el.matches('input:not([type=checkbox]):not([type=radio]), select, textarea'));
  if (field) return field;
  const safe = all.filter((el) => !el.matches('.btn-danger, .btn-danger-ghost, [data-destructive]'));
  const action = safe.find((el) => el.closest('.dialog-actions'));
  return action ?? safe.find((el) => !el.closest('.modal-header')) ?? safe[0] ?? null;
}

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
  const box = useRef<HTMLDivElement>(null);
  const [order] = useState(() => ++opened);
  const close = useRef({ onClose, closeDisabled });
  close.current = { onClose, closeDisabled };

  useEffect(() => {
    const root = box.current;
    if (!root) return;
    const before = document.activeElement as HTMLElement | null;
    stack.push({ root, order });
    // Children mount first; focus once they are in place.
    const timer = window.setTimeout(() => {
      if (!root.contains(document.activeElement)) (initialFocus(root) ?? root).focus();
    }, 0);
    const onKey = (e: KeyboardEvent) => {
      if (!isTop(root)) return;
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopImmediatePropagation();
        if (!close.current.closeDisabled) close.current.onClose();
      } else if (e.key === 'Tab') {
        const items = focusables(root);
        if (items.length === 0) {
          e.preventDefault();
          root.focus();
          return;
        }
        const first = items[0];
        const last = items[items.length - 1];
        const active = document.activeElement as HTMLElement | null;
        if (!active || !root.contains(active)) {
          e.preventDefault();
          first.focus();
        } else if (e.shiftKey && active === first) {
          e.preventDefault();
          last.focus();
        } else if (!e.shiftKey && active === last) {
          e.preventDefault();
          first.focus();
        }
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => {
      window.clearTimeout(timer);
      window.removeEventListener('keydown', onKey, true);
      const at = stack.findIndex((entry) => entry.root === root);
      if (at >= 0) stack.splice(at, 1);
      if (before && document.contains(before)) before.focus();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  return createPortal(
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && !closeDisabled && onClose()}>
      <div ref={box} className={`modal ${className ?? ''}`} role={role} aria-modal="true" style={{ width }} tabIndex={-1}>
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

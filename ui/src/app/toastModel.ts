export type ToastType = 'success' | 'info' | 'warning' | 'error';
export type ToastPlacement = 'content' | 'chat';

export interface Toast {
  id: number;
  type: ToastType;
  message: string;
  duration: number;
  placement: ToastPlacement;
}

export const DEFAULT_DURATION: Record<ToastType, number> = {
  success: 2500,
  info: 2500,
  warning: 5000,
  error: 8000,
};

export const MAX_PER_PLACEMENT = 3;

/** Appends a toast; per placement only the newest three stay. */
export function addToast(list: Toast[], toast: Toast): Toast[] {
  const next = [...list, toast];
  const same = next.filter((t) => t.placement === toast.placement);
  if (same.length <= MAX_PER_PLACEMENT) return next;
  const drop = new Set(same.slice(0, same.length - MAX_PER_PLACEMENT).map((t) => t.id));
  return next.filter((t) => !drop.has(t.id));
}

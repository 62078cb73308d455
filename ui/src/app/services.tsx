import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { isAiNotConfiguredError } from '../lib/aiConfig';
import { requestAiSession } from '../lib/aiChat';
import { connectionLost, isConnectionError } from '../lib/connection';
import { addToast, DEFAULT_DURATION, type Toast, type ToastPlacement, type ToastType } from './toastModel';
import { Modal } from './Modal';

export interface ConfirmOptions {
  title: string;
  message: ReactNode;
  confirmText?: string;
  cancelText?: string;
  danger?: boolean;
  checkbox?: { label: string; defaultChecked?: boolean };
}
export type ConfirmResult = boolean | { confirmed: boolean; checkboxChecked: boolean };

type Notify = (message: string, duration?: number, placement?: ToastPlacement) => void;

export interface ToastApi {
  success: Notify;
  error: Notify;
  warning: Notify;
  info: Notify;
  showAiConfigError: (message: string) => void;
  confirm: (options: ConfirmOptions) => Promise<ConfirmResult>;
}

interface BlockingApi {
  block: (message: string) => void;
  unblock: () => void;
  isBlocking: boolean;
}

const ToastContext = createContext<ToastApi | null>(null);
const BlockingContext = createContext<BlockingApi | null>(null);
const ToastListContext = createContext<{ toasts: Toast[]; remove: (id: number) => void }>({ toasts: [], remove: () => {} });

export function useToast(): ToastApi {
  const api = useContext(ToastContext);
  if (!api) throw new Error('useToast outside ToastProvider');
  return api;
}

/** The chat panel's variant: every toast goes to the chat rail. */
export function useChatToast(): ToastApi {
  const api = useToast();
  return useMemo(
    () => ({
      ...api,
      success: (m, d) => api.success(m, d, 'chat'),
      error: (m, d) => api.error(m, d, 'chat'),
      warning: (m, d) => api.warning(m, d, 'chat'),
      info: (m, d) => api.info(m, d, 'chat'),
    }),
    [api],
  );
}

export function useBlockingOverlay(): BlockingApi {
  const api = useContext(BlockingContext);
  if (!api) throw new Error('useBlockingOverlay outside ToastProvider');
  return api;
}

interface PendingConfirm extends ConfirmOptions {
  resolve: (value: ConfirmResult) => void;
}

let nextToastId = 1;

export function UiServicesProvider({
  children,
  onOpenAiSettings,
}: {
  children: ReactNode;
  onOpenAiSettings: () => void;
}) {
  const { t } = useTranslation();
  const [toasts, setToasts] = useState<Toast[]>([]);
  const [pending, setPending] = useState<PendingConfirm | null>(null);
  const [checkbox, setCheckbox] = useState(true);
  const [aiError, setAiError] = useState<string | null>(null);
  const [blocking, setBlocking] = useState<string | null>(null);

  const push = useCallback((type: ToastType, message: string, duration?: number, placement: ToastPlacement = 'content') => {
    setToasts((list) =>
      addToast(list, { id: nextToastId++, type, message, duration: duration ?? DEFAULT_DURATION[type], placement }),
    );
  }, []);

  const api = useMemo<ToastApi>(
    () => ({
      success: (m, d, p) => push('success', m, d, p),
      info: (m, d, p) => push('info', m, d, p),
      warning: (m, d, p) => push('warning', m, d, p),
      error: (m, d, p) => {
        // One banner stands for every call a lost connection fails.
        if (connectionLost() && (isConnectionError(m) || m === t('errors.disconnected', ''))) return;
        if (isAiNotConfiguredError(m)) setAiError(m);
        else push('error', m, d, p);
      },
      showAiConfigError: (m) => setAiError(m),
      confirm: (options) =>
        new Promise<ConfirmResult>((resolve) => {
          setCheckbox(options.checkbox?.defaultChecked ?? true);
          setPending({ ...options, resolve });
        }),
    }),
    [push, t],
  );

  const blockingApi = useMemo<BlockingApi>(
    () => ({ block: (m) => setBlocking(m), unblock: () => setBlocking(null), isBlocking: blocking !== null }),
    [blocking],
  );

  const finish = (confirmed: boolean) => {
    if (!pending) return;
    pending.resolve(pending.checkbox ? { confirmed, checkboxChecked: checkbox } : confirmed);
    setPending(null);
  };

  const remove = useCallback((id: number) => setToasts((list) => list.filter((x) => x.id !== id)), []);

  // Requests for an AI session from outside the provider (the Python prompt).
  useEffect(() => {
    const onRequest = (e: Event) => requestAiSession(api, (e as CustomEvent<string | undefined>).detail);
    window.addEventListener('app-ai-session-requested', onRequest);
    return () => window.removeEventListener('app-ai-session-requested', onRequest);
  }, [api]);

  useEffect(() => {
    if (blocking === null) return;
    const swallow = (e: KeyboardEvent) => {
      if (e.key === 'Tab' || e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
      }
    };
    window.addEventListener('keydown', swallow, true);
    return () => window.removeEventListener('keydown', swallow, true);
  }, [blocking]);

  return (
    <ToastContext.Provider value={api}>
      <BlockingContext.Provider value={blockingApi}>
        <ToastListContext.Provider value={{ toasts, remove }}>
          {children}
          {pending && (
            <Modal title={pending.title} onClose={() => finish(false)} width={420} role="alertdialog" closeLabel={t('common.close', '关闭')}>
              <div className="dialog-message">{pending.message}</div>
              {pending.checkbox && (
                <label className="check-row">
                  <input type="checkbox" checked={checkbox} onChange={(e) => setCheckbox(e.target.checked)} />
                  <span>{pending.checkbox.label}</span>
                </label>
              )}
              <div className="dialog-actions">
                <button className="btn" onClick={() => finish(false)}>
                  {pending.cancelText ?? t('common.cancel', '取消')}
                </button>
                <button className={pending.danger ? "btn btn-danger" : "btn btn-primary"} onClick={() => finish(true)} autoFocus={!pending.danger}>
                  {pending.confirmText ?? t('common.confirm', '确认')}
                </button>
              </div>
            </Modal>
          )}
          {aiError !== null && (
            <Modal
              title={t('app.aiConfigError.title', 'AI 模型服务未就绪')}
              onClose={() => setAiError(null)}
              width={460}
              role="alertdialog"
              closeLabel={t('common.close', '关闭')}
            >
              <p className="dialog-subtitle">{t('app.aiConfigError.subtitle', '缺少有效的 API Key 或模型配置')}</p>
              <p className="dialog-message">{t('app.aiConfigError.message', '此任务需要大语言模型（AI）生成内容，但没有找到可用的 LLM API Key。')}</p>
              <p className="muted small mono">{aiError}</p>
              <div className="dialog-actions">
                <button className="btn" onClick={() => setAiError(null)}>
                  {t('common.cancel', '取消')}
                </button>
                <button
                  className="btn btn-primary"
                  onClick={() => {
                    setAiError(null);
                    onOpenAiSettings();
                  }}
                >
                  {t('app.aiConfigError.goToSettings', '前往设置（AI API 配置 / 自定义模型）')}
                </button>
              </div>
            </Modal>
          )}
          {blocking !== null && (
            <div className="blocking-overlay" role="alert" aria-busy="true">
              <div className="spinner" />
              <div>{blocking}</div>
            </div>
          )}
        </ToastListContext.Provider>
      </BlockingContext.Provider>
    </ToastContext.Provider>
  );
}

function ToastItem({ toast, onDone }: { toast: Toast; onDone: () => void }) {
  const { t } = useTranslation();
  const remaining = useRef(toast.duration);
  const started = useRef(Date.now());
  const timer = useRef<number | undefined>(undefined);
  const [paused, setPaused] = useState(false);

  useEffect(() => {
    if (paused) return;
    started.current = Date.now();
    timer.current = window.setTimeout(onDone, remaining.current);
    return () => {
      window.clearTimeout(timer.current);
      remaining.current = Math.max(0, remaining.current - (Date.now() - started.current));
    };
  }, [paused, onDone]);

  const closable = toast.type === 'warning' || toast.type === 'error';
  return (
    <div
      className={`toast toast-${toast.type}`}
      role={toast.type === 'error' ? 'alert' : 'status'}
      aria-live={toast.type === 'error' ? 'assertive' : 'polite'}
      tabIndex={0}
      onMouseEnter={() => setPaused(true)}
      onMouseLeave={() => setPaused(false)}
      onFocus={() => setPaused(true)}
      onBlur={() => setPaused(false)}
    >
      <span className="toast-dot" />
      <span className="toast-text">{toast.message}</span>
      {closable && (
        <button className="icon-btn toast-close" aria-label={t('toast.dismiss', '关闭通知')} onClick={onDone}>
          ×
        </button>
      )}
    </div>
  );
}

/** Renders the toasts of one placement; the layout decides where the stack sits. */
export function ToastStack({ placement, className, style }: { placement: ToastPlacement; className?: string; style?: React.CSSProperties }) {
  const { toasts, remove } = useContext(ToastListContext);
  const mine = toasts.filter((x) => x.placement === placement);
  if (mine.length === 0) return null;
  return (
    <div className={`toast-stack ${className ?? ''}`} style={style}>
      {mine.map((x) => (
        <ToastItem key={x.id} toast={x} onDone={() => remove(x.id)} />
      ))}
    </div>
  );
}

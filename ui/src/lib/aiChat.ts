import type { ToastApi } from '../app/services';
import { i18n } from '../i18n';
import { emit } from '../native/bridge';
import { pushChatRequest, startChatRequestQueue } from '../chat/requestQueue';

export const CHAT_AVAILABLE = true;

/** Opens the AI panel on a product-guide session with `initialMessage` (the newest one is reused without). */
export function requestAiSession(toast: Pick<ToastApi, 'info' | 'error'>, initialMessage?: string): void {
  startChatRequestQueue();
  // Queued here rather than sent as an event: the chat window may not exist until the panel opens.
  pushChatRequest({ name: 'rudevezivi-product-guide-new-session', payload: initialMessage ? { initialMessage } : {} });
  void emit('rudevezivi-open-ai-panel', {}).catch(() => toast.error(i18n.t('chatUnavailable.message', 'AI 对话在当前版本中暂不可用。')));
}

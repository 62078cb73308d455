import type { ToastApi } from '../app/services';
import { i18n } from '../i18n';
import { emit } from '../native/bridge';

// The chat window has not been built into this version: requests for an AI session say so
// instead of opening an empty panel. When the chat lands this becomes true.
export const CHAT_AVAILABLE = false;

/** Opens the AI panel on a new guide session with `initialMessage`, or explains why it cannot. */
export function requestAiSession(toast: Pick<ToastApi, 'info' | 'error'>, initialMessage?: string): void {
  if (!CHAT_AVAILABLE) {
    toast.info(i18n.t('chatUnavailable.message', 'AI 对话在当前版本中暂不可用。'));
    return;
  }
  void emit('rudevezivi-open-ai-panel', {})
    .then(() => emit('rudevezivi-product-guide-new-session', initialMessage ? { initialMessage } : {}))
    .catch(() => toast.error(i18n.t('chatUnavailable.message', 'AI 对话在当前版本中暂不可用。')));
}

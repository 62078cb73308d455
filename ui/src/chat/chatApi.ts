import { invoke } from '../native/bridge';
import type { StoredSession } from './chatModel';

// The native chat host's commands. Argument keys are lower camel case.
export const chatApi = {
  listSessions: (workingDir: string, limit = 50, offset = 0, search: string | null = null) =>
    invoke<StoredSession[]>('list_ai_sessions', { workingDir, limit, offset, search }),
  sessionStates: () => invoke<Array<{ session_id: string; status: string; status_text: string | null; active_request_id: string | null }>>('list_ai_session_states'),
  create: (workingDir: string, sessionType = 'general') =>
    invoke<string>('create_new_session', { workingDir, sessionType, templateId: null }),
  load: (workingDir: string, sessionId: string) =>
    invoke<{ session: StoredSession; messages: Array<Record<string, unknown>>; interrupted: boolean }>('load_ai_session', { workingDir, sessionId }),
  activate: (sessionId: string, workingDir: string) => invoke<null>('activate_ai_session', { sessionId, workingDir }),
  send: (message: string, workingDir: string, sessionId: string | null) =>
    invoke<{ request_id: string; attachments: unknown[] }>('send_ai_message', { message, workingDir, sessionId, attachments: null }),
  cancel: (sessionId: string | null) => invoke<null>('cancel_ai_message', { sessionId }),
  config: () => invoke<{ active_provider: string; providers: Array<{ id: string; api_key: string; base_url?: string | null }> }>('get_ai_config'),
};

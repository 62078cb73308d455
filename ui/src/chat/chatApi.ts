import { invoke } from '../native/bridge';
import type { OutgoingAttachment } from './attachments';
import type { StoredSession } from './chatModel';

export interface SessionStateRow {
  session_id: string;
  status: string;
  status_text: string | null;
  active_request_id: string | null;
  started_at?: number | null;
  waiting_since?: number | null;
}

export interface AiConfig {
  active_provider: string;
  providers: Array<{ id: string; api_key: string; base_url?: string | null }>;
}

// The native chat host's commands. Argument keys are lower camel case.
export const chatApi = {
  listSessions: (workingDir: string, limit = 50, offset = 0, search: string | null = null) =>
    invoke<StoredSession[]>('list_ai_sessions', { workingDir, limit, offset, search }),
  sessionStates: () => invoke<SessionStateRow[]>('list_ai_session_states'),
  create: (workingDir: string, sessionType = 'general', templateId: string | null = null) =>
    invoke<string>('create_new_session', { workingDir, sessionType, templateId }),
  load: (workingDir: string, sessionId: string) =>
    invoke<{ session: StoredSession; messages: Array<Record<string, unknown>>; interrupted: boolean }>('load_ai_session', { workingDir, sessionId }),
  activate: (sessionId: string, workingDir: string) => invoke<null>('activate_ai_session', { sessionId, workingDir }),
  send: (message: string, workingDir: string, sessionId: string | null, attachments: OutgoingAttachment[] | null = null) =>
    invoke<{ request_id: string; attachments: unknown[] }>('send_ai_message', { message, workingDir, sessionId, attachments }),
  cancel: (sessionId: string | null) => invoke<null>('cancel_ai_message', { sessionId }),
  config: () => invoke<AiConfig>('get_ai_config'),
  metadata: (workingDir: string, sessionId: string) => invoke<StoredSession | null>('get_session_metadata', { workingDir, sessionId }),
  rename: (workingDir: string, sessionId: string, title: string) => invoke<null>('update_ai_session_title', { workingDir, sessionId, title }),
  remove: (workingDir: string, sessionId: string) => invoke<null>('delete_ai_session', { workingDir, sessionId }),
  invalidateSnapshot: () => invoke<null>('invalidate_storage_snapshot'),
  getMode: (sessionId: string) => invoke<string>('get_permission_mode_v2', { sessionId }),
  setMode: (sessionId: string, mode: string) => invoke<null>('set_permission_mode_v2', { sessionId, mode }),
  findMonetizeSession: (workingDir: string, taskId: string) => invoke<string | null>('find_monetize_planning_session', { workingDir, taskId }),
  currentWorkspace: () => invoke<string | null>('get_current_workspace'),
  saveAttachment: (filename: string, base64Data: string) => invoke<boolean>('save_attachment', { filename, base64Data }),
  saveAttachmentFromPath: (path: string, filename: string) => invoke<boolean>('save_attachment_from_path', { path, filename }),
  cardCatalog: () => invoke<unknown>('get_custom_card_catalog'),
  queryBlockDb: (reportId: string, sql: string) => invoke<unknown>('query_custom_block_db', { reportId, sql }),
};

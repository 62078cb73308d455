import { useCallback, useEffect, useRef, useState } from 'react';
import { Modal } from '../app/Modal';
import { useChatToast } from '../app/services';
import { useBi } from '../lib/bilingual';
import { errorText, invoke } from '../native/bridge';
import { ListenerManager } from '../native/events';
import './interaction.css';

export interface PendingPermission {
  permission_id: string;
  window_label: string;
  request_id: string;
  session_id: string;
  tool: string;
  action: string;
  reason: string;
  paths: string[];
  remember_options: Array<{ scope: string; label: string }>;
  created_at: number;
}

export interface PendingQuestion {
  session_id: string;
  request_id?: string;
  event_id: string;
  question: string;
  options: string[] | null;
  created_at: number;
}

export type PermissionAction = 'deny' | 'allow_once' | 'allow_and_remember_session' | 'allow_and_remember_workspace';

/** The answer a remember option stands for. */
export function rememberAction(scope: string): PermissionAction {
  return scope === 'session' ? 'allow_and_remember_session' : 'allow_and_remember_workspace';
}

const EXPIRED = [
  'Permission request not found',
  'No active AI session for this window',
  'Permission request does not belong to the current active request',
  'Permission request does not belong to the current active session',
  'Permission request does not belong to the active AI request',
  'Permission request does not belong to this window',
  'Permission request is no longer awaiting a decision',
];

/** Whether a failed answer only means the prompt went away meanwhile. */
export function isExpiredPermissionError(message: string): boolean {
  return EXPIRED.some((text) => message.includes(text));
}

/** Pending prompts or questions oldest first (by `created_at`), the order they are shown in. */
export function oldestFirst<T extends { created_at: number }>(list: T[]): T[] {
  return [...list].sort((a, b) => (a.created_at ?? 0) - (b.created_at ?? 0));
}

export const interactionApi = {
  listPermissions: (sessionId: string) => invoke<PendingPermission[]>('list_pending_permissions', { sessionId }),
  resolve: (permissionId: string, requestId: string, action: PermissionAction) =>
    invoke<null>('resolve_ai_permission_v2', { permissionId, requestId, action }),
  listQuestions: (sessionId: string) =>
    invoke<Array<PendingQuestion & { stale: boolean }>>('list_pending_user_questions', { sessionId }),
  reply: (sessionId: string, eventId: string, answer: string) => invoke<null>('reply_user_question', { sessionId, eventId, answer }),
};

/**
 * The permission and question dialogs of the shown chat session. Prompts and questions of other
 * sessions wait and are shown when their session is opened.
 */
export function ChatInteraction({
  sessionId,
  workspace,
  onPermissionsRead,
}: {
  sessionId: string | null;
  workspace?: string;
  // The pending permissions of a session were read again; the oldest is shown, or none is left.
  onPermissionsRead?: (sessionId: string, oldest: PendingPermission | null) => void;
}) {
  const bi = useBi();
  const toast = useChatToast();
  const [untrusted, setUntrusted] = useState<string | null>(null);

  // A rules file the application did not write is not applied until the user confirms it once.
  useEffect(() => {
    if (!workspace) return;
    let gone = false;
    invoke<string>('get_workspace_rules_trust', { workspaceRoot: workspace })
      .then((trust) => !gone && setUntrusted(trust === 'untrusted' ? workspace : null))
      .catch(() => undefined);
    return () => {
      gone = true;
    };
  }, [workspace]);
  const [permissions, setPermissions] = useState<Record<string, PendingPermission[]>>({});
  const [questions, setQuestions] = useState<Record<string, PendingQuestion | null>>({});
  const shown = useRef(sessionId);
  shown.current = sessionId;
  const readRef = useRef(onPermissionsRead);
  readRef.current = onPermissionsRead;

  const refreshPermissions = useCallback(async (id: string) => {
    try {
      const list = oldestFirst(await interactionApi.listPermissions(id));
      setPermissions((all) => ({ ...all, [id]: list }));
      readRef.current?.(id, list[0] ?? null);
    } catch (e) {
      console.error('list_pending_permissions failed', e);
    }
  }, []);

  useEffect(() => {
    if (!sessionId) return;
    void refreshPermissions(sessionId);
    interactionApi
      .listQuestions(sessionId)
      .then((list) => {
        const open = oldestFirst(list.filter((q) => !q.stale))[0] ?? null;
        setQuestions((all) => ({ ...all, [sessionId]: open ?? all[sessionId] ?? null }));
      })
      .catch((e) => console.error('list_pending_user_questions failed', e));
  }, [sessionId, refreshPermissions]);

  useEffect(() => {
    const listeners = new ListenerManager();
    void listeners.add<PendingPermission>('permission-request', (p) => {
      setPermissions((all) => {
        const list = all[p.session_id] ?? [];
        if (list.some((x) => x.permission_id === p.permission_id)) return all;
        return { ...all, [p.session_id]: [...list, p] };
      });
    });
    void listeners.add<PendingQuestion>('ai-ask-user-question', (q) => {
      setQuestions((all) => ({ ...all, [q.session_id]: q }));
    });
    void listeners.add<{ session_id: string; request_id?: string }>('ai-request-end', (p) => {
      setPermissions((all) => ({ ...all, [p.session_id]: (all[p.session_id] ?? []).filter((x) => x.request_id !== p.request_id) }));
      setQuestions((all) => (all[p.session_id]?.request_id === p.request_id ? { ...all, [p.session_id]: null } : all));
    });
    return () => listeners.dispose();
  }, []);

  const permission = sessionId ? (permissions[sessionId] ?? [])[0] : undefined;
  const question = sessionId ? questions[sessionId] ?? null : null;

  const answerPermission = async (prompt: PendingPermission, action: PermissionAction) => {
    try {
      await interactionApi.resolve(prompt.permission_id, prompt.request_id, action);
      if (action === 'allow_and_remember_session') toast.success(bi('已记住授权规则（本次会话）', 'Remembered authorization rule (session)'));
      if (action === 'allow_and_remember_workspace') toast.success(bi('已记住授权规则（工作区）', 'Remembered authorization rule (workspace)'));
    } catch (e) {
      const message = errorText(e);
      console.error('resolve_ai_permission_v2 failed', message);
      if (isExpiredPermissionError(message)) toast.info(bi('授权请求已失效，已自动关闭', 'Authorization request expired, automatically closed'));
      else toast.error(bi('处理授权请求失败：{{error}}', 'Failed to process authorization request: {{error}}', { error: message }));
    } finally {
      setPermissions((all) => ({
        ...all,
        [prompt.session_id]: (all[prompt.session_id] ?? []).filter((x) => x.permission_id !== prompt.permission_id),
      }));
      void refreshPermissions(prompt.session_id);
    }
  };

  const answerQuestion = async (q: PendingQuestion, answer: string) => {
    try {
      await interactionApi.reply(q.session_id, q.event_id, answer);
    } catch (e) {
      console.error('reply_user_question failed', errorText(e));
    } finally {
      setQuestions((all) => (all[q.session_id]?.event_id === q.event_id ? { ...all, [q.session_id]: null } : all));
    }
  };

  const trust = async (apply: boolean) => {
    const root = untrusted;
    setUntrusted(null);
    if (!apply || !root) return;
    try {
      await invoke<null>('trust_workspace_rules', { workspaceRoot: root });
      toast.success(bi('工作区权限规则已启用', 'The workspace permission rules are applied'));
    } catch (e) {
      toast.error(errorText(e));
    }
  };

  return (
    <>
      {untrusted && !permission && !question && (
        <Modal title={bi('启用这个工作区的权限规则？', "Apply this workspace's permission rules?")} onClose={() => void trust(false)} width={500}>
          <div data-testid="chat-rules-trust-dialog">
            <div className="dialog-message">
              {bi(
                '这个工作区带有一份权限规则文件（.rudevezivi/permissions.json），但它不是本应用写入的，例如随仓库克隆而来或在应用外被修改。启用后，其中允许的工具调用将不再询问你。在设置的「权限」页可以查看这些规则。',
                'This workspace has a permission rules file (.rudevezivi/permissions.json) that this application did not write: it came with a cloned repository or was changed outside the app. Once applied, the tool calls it allows run without asking you. You can review the rules on the Permissions page of the settings.',
              )}
            </div>
            <div className="dialog-actions">
              <button className="btn" onClick={() => void trust(false)}>
                {bi('暂不启用', 'Not now')}
              </button>
              <button className="btn btn-primary" onClick={() => void trust(true)}>
                {bi('信任并启用', 'Trust and apply')}
              </button>
            </div>
          </div>
        </Modal>
      )}
      {permission && <PermissionDialog key={permission.permission_id} prompt={permission} onAnswer={answerPermission} />}
      {!permission && question && <QuestionDialog key={question.event_id} question={question} onAnswer={answerQuestion} />}
    </>
  );
}

function PermissionDialog({
  prompt,
  onAnswer,
}: {
  prompt: PendingPermission;
  onAnswer: (prompt: PendingPermission, action: PermissionAction) => Promise<void>;
}) {
  const bi = useBi();
  const [busy, setBusy] = useState(false);
  const choose = async (action: PermissionAction) => {
    setBusy(true);
    await onAnswer(prompt, action);
  };
  return (
    <Modal onClose={() => void choose('deny')} closeDisabled={busy} role="alertdialog" width={520} className="chat-permission">
      <div data-testid="chat-permission-dialog">
        <div className="chat-permission-title">{bi('需要授权', 'Permission Required')}</div>
        <div className="muted chat-permission-subtitle">{bi('AI 想要运行本地工具', 'AI wants to run local tools')}</div>
        <dl className="chat-permission-facts">
          <dt>{bi('要运行的工具', 'Tool to run')}</dt>
          <dd className="mono">{prompt.tool}</dd>
          <dt>{bi('操作', 'Action')}</dt>
          <dd>{prompt.action}</dd>
          <dt>{bi('原因', 'Reason')}</dt>
          <dd>{prompt.reason}</dd>
          {prompt.paths.length > 0 && (
            <>
              <dt>{bi('路径', 'Paths')}</dt>
              <dd>
                {prompt.paths.map((p) => (
                  <div key={p} className="mono chat-permission-path">
                    {p}
                  </div>
                ))}
              </dd>
            </>
          )}
        </dl>
        <div className="dialog-actions">
          <button className="btn" disabled={busy} onClick={() => void choose('deny')}>
            {bi('拒绝', 'Deny')}
          </button>
          <button className="btn btn-primary" disabled={busy} onClick={() => void choose('allow_once')}>
            {bi('允许一次', 'Allow Once')}
          </button>
        </div>
        {prompt.remember_options.length > 0 && (
          <>
            <div className="chat-permission-divider">
              <span>{bi('允许并记住选择', 'Allow & Remember Choice')}</span>
            </div>
            <div className="chat-permission-remember">
              {prompt.remember_options.map((option) => (
                <button key={option.scope} className="btn" disabled={busy} onClick={() => void choose(rememberAction(option.scope))}>
                  {option.label}
                </button>
              ))}
            </div>
            <div className="muted small chat-permission-tip">
              {bi(
                '记住（本次会话）只在当前对话中有效；记住（工作区）会在本工作区内自动批准同一工具之后的请求。',
                'Remembering for this session lasts for the current chat session; remembering for the workspace approves later requests of the same tool in this workspace automatically.',
              )}
            </div>
          </>
        )}
      </div>
    </Modal>
  );
}

function QuestionDialog({ question, onAnswer }: { question: PendingQuestion; onAnswer: (q: PendingQuestion, answer: string) => Promise<void> }) {
  const bi = useBi();
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const field = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    const timer = window.setTimeout(() => field.current?.focus(), 50);
    return () => window.clearTimeout(timer);
  }, []);
  const send = async (answer: string) => {
    if (busy) return;
    setBusy(true);
    await onAnswer(question, answer);
  };
  const later = () => void send('');
  const options = question.options ?? [];
  return (
    <Modal title={bi('需要你确认', 'Confirmation needed')} onClose={later} closeDisabled={busy} width={480} className="chat-question">
      <div data-testid="chat-question-dialog">
        <span className="chat-question-tag">{bi('AI 提问', 'AI question')}</span>
        <div className="chat-question-text">{question.question}</div>
        {options.length > 0 ? (
          <div className="chat-question-options">
            {options.map((option) => (
              <button key={option} className="btn" disabled={busy} onClick={() => void send(option)}>
                {option}
              </button>
            ))}
            <button className="btn btn-ghost" disabled={busy} onClick={later}>
              {bi('稍后回答（AI 停止等待）', 'Answer later (AI stops waiting)')}
            </button>
          </div>
        ) : (
          <>
            <textarea
              ref={field}
              className="input chat-question-input"
              placeholder={bi('输入你的回答…', 'Type your answer…')}
              value={text}
              disabled={busy}
              onChange={(e) => setText(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
                  e.preventDefault();
                  if (text.trim()) void send(text.trim());
                }
              }}
            />
            <div className="dialog-actions">
              <button className="btn" disabled={busy} onClick={later}>
                {bi('稍后回答', 'Answer later')}
              </button>
              <button className="btn btn-primary" disabled={busy || !text.trim()} onClick={() => void send(text.trim())}>
                {bi('发送', 'Send')}
              </button>
            </div>
          </>
        )}
      </div>
    </Modal>
  );
}

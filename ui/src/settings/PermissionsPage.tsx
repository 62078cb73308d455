import { useCallback, useEffect, useState } from 'react';
import './connection.css';
import { useToast } from '../app/services';
import { useBi } from '../lib/bilingual';
import { errorText } from '../native/bridge';
import { isMissingRulesError, ruleLabel, settingsApi, type WorkspaceRule } from './connectionSettings';

/** The permission rules remembered in the open workspace. */
export function PermissionsPage() {
  const bi = useBi();
  const toast = useToast();
  const [workspace, setWorkspace] = useState<string | null | undefined>(undefined);
  const [rules, setRules] = useState<WorkspaceRule[] | null>(null);
  const [trust, setTrust] = useState<'none' | 'trusted' | 'untrusted'>('none');
  const [error, setError] = useState<string | null>(null);

  const loadRules = useCallback(async (root: string) => {
    setRules(null);
    setError(null);
    try {
      setTrust(await settingsApi.rulesTrust(root));
      setRules(await settingsApi.rules(root));
    } catch (e) {
      const message = errorText(e);
      if (isMissingRulesError(message)) setRules([]);
      else setError(message);
    }
  }, []);

  const load = useCallback(async () => {
    try {
      const root = await settingsApi.currentWorkspace();
      setWorkspace(root);
      if (root) await loadRules(root);
    } catch (e) {
      setWorkspace(null);
      toast.error(bi('读取权限失败：{{message}}', 'Failed to load permissions: {{message}}', { message: errorText(e) }));
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [loadRules]);
  useEffect(() => void load(), [load]);

  const remove = async (index: number) => {
    if (!workspace) return;
    try {
      await settingsApi.removeRule(workspace, index);
      setRules((list) => (list ? list.filter((_, i) => i !== index) : list));
    } catch (e) {
      setError(errorText(e));
    }
  };

  const clearAll = async () => {
    if (!workspace) return;
    const answer = await toast.confirm({
      title: bi('清除所有授权记录', 'Clear all authorized records'),
      message: bi('这会删除当前工作区中记住的所有权限规则，且无法撤销。是否继续？', 'This will delete all remembered permission rules in the current workspace. This action cannot be undone. Continue?'),
      confirmText: bi('清除', 'Clear'),
      danger: true,
    });
    if (!(typeof answer === 'boolean' ? answer : answer.confirmed)) return;
    try {
      await settingsApi.clearRules(workspace);
      setRules([]);
      setTrust('trusted');
      toast.success(bi('已清除所有授权记录', 'All authorized records cleared'));
    } catch (e) {
      toast.error(bi('清除授权记录失败：{{message}}', 'Failed to clear authorized records: {{message}}', { message: errorText(e) }));
    }
  };

  const confirmTrust = async () => {
    if (!workspace) return;
    const answer = await toast.confirm({
      title: bi('启用这些规则？', 'Apply these rules?'),
      message: bi(
        '这个工作区的权限规则文件不是本应用写入的（例如随仓库克隆而来，或在应用外被修改）。启用后，其中允许的工具调用将不再询问你。请确认你信任这些规则。',
        "This workspace's permission rules file was not written by this application (it came with a cloned repository, or was changed outside the app). Once applied, the calls it allows run without asking you. Apply them only if you trust them.",
      ),
      confirmText: bi('信任并启用', 'Trust and apply'),
    });
    if (!(typeof answer === 'boolean' ? answer : answer.confirmed)) return;
    try {
      await settingsApi.trustRules(workspace);
      setTrust('trusted');
      toast.success(bi('规则已启用', 'The rules are applied'));
    } catch (e) {
      toast.error(errorText(e));
    }
  };

  return (
    <div data-testid="settings-permissions">
      <h3>{bi('权限管理', 'Permissions Management')}</h3>
      <div className="muted small">
        {bi('查看当前工作区记住的权限规则，删除不再需要的工作区记忆。', 'View remembered permission rules in the current workspace, and delete workspace memory that is no longer needed.')}
      </div>
      {workspace === undefined && <div className="muted">{bi('正在读取权限管理...', 'Loading permission management...')}</div>}
      {workspace === null && <div className="empty-hint">{bi('请先打开一个工作区，再查看它记住的权限。', 'Please open a workspace first to view its remembered permissions.')}</div>}
      {workspace && (
        <>
          <div className="dialog-actions settings-rules-actions">
            <button className="btn btn-sm" onClick={() => void load()}>
              {bi('刷新', 'Refresh')}
            </button>
            <button className="btn btn-sm btn-danger-ghost" disabled={!rules || rules.length === 0} onClick={() => void clearAll()}>
              {bi('清除所有授权记录', 'Clear all authorized records')}
            </button>
          </div>
          {trust === 'untrusted' && rules && rules.length > 0 && (
            <div className="notice notice-warning" role="alert" data-testid="rules-untrusted">
              <div>
                {bi(
                  '这些规则不是本应用写入的，在你确认之前不会生效。',
                  'These rules were not written by this application and are not applied until you confirm them.',
                )}
              </div>
              <button className="btn btn-sm" onClick={() => void confirmTrust()}>
                {bi('检查并启用…', 'Review and apply…')}
              </button>
            </div>
          )}
          {error && <div className="notice notice-error">{error}</div>}
          {!rules && !error && <div className="muted">{bi('正在读取权限规则...', 'Loading permission rules...')}</div>}
          {rules && rules.length === 0 && <div className="empty-hint">{bi('当前工作区没有记住的权限规则', 'No remembered permission rules in the current workspace')}</div>}
          {rules && rules.length > 0 && (
            <>
              <div className="field-label">{bi('工作区记住的权限规则（{{count}}）', 'Workspace Remembered Permission Rules ({{count}})', { count: rules.length })}</div>
              <div className="muted small">{bi('这些规则保存在当前工作区，后续会话中仍然有效。', 'These rules are saved in the current workspace and will remain active in subsequent sessions.')}</div>
              <ul className="settings-rules" role="list">
                {rules.map((rule, index) => (
                  <li key={`${index}-${ruleLabel(rule)}`} className="settings-rule">
                    <span className="mono settings-rule-name">{ruleLabel(rule)}</span>
                    <span className={rule.action === 'Allow' ? 'settings-rule-allow' : 'settings-rule-deny'}>
                      {rule.action === 'Allow' ? bi('已允许并记住（工作区）', 'Allowed and remembered (Workspace)') : bi('已拒绝', 'Denied')}
                    </span>
                    <button className="btn btn-ghost btn-sm" aria-label={bi('删除规则', 'Delete rule')} title={bi('删除规则', 'Delete rule')} onClick={() => void remove(index)}>
                      ✕
                    </button>
                  </li>
                ))}
              </ul>
            </>
          )}
        </>
      )}
    </div>
  );
}

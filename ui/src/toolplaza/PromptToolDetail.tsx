import { useCallback, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useToast } from '../app/services';
import { errorText, invoke } from '../native/bridge';
import { ListenerManager } from '../native/events';
import { PLATFORMS, platformFromStorage, platformName } from './toolPlazaModel';

interface TaskDetail {
  id: string;
  name: string;
  status: string;
  description?: string | null;
  text?: string | null;
  userDescription?: string;
  tags?: string | string[] | null;
  scheduleMode?: string | null;
  schedules?: string[];
  intervalSeconds?: number | null;
  lastExecutionTime?: string | null;
  nextExecutionTime?: string | null;
  totalExecutions?: number;
  successCount?: number;
}
interface ExecutionRow {
  id: string;
  status: string;
  startedAt?: string;
  startTime?: string;
  output?: string | null;
}

function tagsOf(task: TaskDetail): string[] {
  if (Array.isArray(task.tags)) return task.tags;
  if (typeof task.tags === 'string') {
    try {
      const parsed = JSON.parse(task.tags);
      if (Array.isArray(parsed)) return parsed.map(String);
    } catch {
      return task.tags.split(',').map((s) => s.trim()).filter(Boolean);
    }
  }
  return [];
}

function scheduleText(task: TaskDetail): string {
  if (task.scheduleMode === 'interval' || task.intervalSeconds) {
    const s = task.intervalSeconds ?? 0;
    if (!s) return '—';
    return s % 3600 === 0 ? `${s / 3600} h` : `${Math.round(s / 60)} min`;
  }
  return task.schedules?.length ? task.schedules.join(', ') : '—';
}

/** A prompt tool (an AI task made from a template): run it, read its configuration and its runs. */
export function PromptToolDetail({ taskId, onBack, onDeleted }: { taskId: string; onBack: () => void; onDeleted: () => void }) {
  const { t, i18n } = useTranslation();
  const toast = useToast();
  const [task, setTask] = useState<TaskDetail | null | undefined>(undefined);
  const [tab, setTab] = useState<'config' | 'history'>('config');
  const [history, setHistory] = useState<ExecutionRow[] | null>(null);
  const [running, setRunning] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);

  const load = useCallback(async () => {
    try {
      const detail = await invoke<{ task?: TaskDetail } | TaskDetail | null>('get_task_detail', { taskId });
      setTask(detail && 'task' in detail && detail.task ? detail.task : (detail as TaskDetail | null));
    } catch (e) {
      toast.error(errorText(e) || t('plaza.promptTool.loadFailed'));
      setTask(null);
    }
  }, [taskId, t, toast]);
  const loadHistory = useCallback(async () => {
    try {
      const rows = await invoke<ExecutionRow[]>('get_execution_history', { taskId, limit: 30 });
      setHistory(Array.isArray(rows) ? rows : []);
    } catch (e) {
      toast.error(errorText(e) || t('plaza.promptTool.historyFailed'));
      setHistory((prev) => prev ?? []);
    }
  }, [taskId, t, toast]);
  useEffect(() => {
    void load();
    const listeners = new ListenerManager();
    const onTask = (payload: { taskId?: string; task_id?: string } | null) => {
      if ((payload?.taskId ?? payload?.task_id) !== taskId) return;
      if (payload && 'taskId' in payload && (payload as { deleted?: boolean }).deleted) onDeleted();
      void load();
      if (tab === 'history') void loadHistory();
    };
    for (const e of ['task-executed', 'task-updated', 'task-paused', 'task-resumed', 'task-deleted']) void listeners.add(e, onTask);
    return () => listeners.dispose();
  }, [taskId, load, loadHistory, tab, onDeleted]);
  useEffect(() => {
    if (tab === 'history') void loadHistory();
  }, [tab, loadHistory]);

  const runNow = async () => {
    setRunning(true);
    try {
      await invoke('execute_task', { taskId });
      toast.success(t('plaza.promptTool.triggered'));
      setTab('history');
      void load();
      void loadHistory();
    } catch (e) {
      toast.error(errorText(e) || t('plaza.promptTool.triggerFailed'));
    } finally {
      setRunning(false);
    }
  };

  const act = async (command: string, ok: string) => {
    setMenuOpen(false);
    try {
      await invoke(command, { taskId });
      toast.success(ok);
      void load();
    } catch (e) {
      toast.error(errorText(e) || t('plaza.detail.actionFailed'));
    }
  };
  const remove = async () => {
    setMenuOpen(false);
    const answer = await toast.confirm({
      title: t('plaza.promptTool.deleteTitle'),
      message: t('plaza.promptTool.deleteMessage'),
      confirmText: t('plaza.detail.confirmDelete'),
      cancelText: t('plaza.sync.cancel'),
      danger: true,
    });
    if (!(typeof answer === 'boolean' ? answer : answer.confirmed)) return;
    try {
      await invoke('delete_task', { taskId });
      toast.success(t('plaza.promptTool.deleted'));
      window.dispatchEvent(new CustomEvent('rudevezivi-tool-plaza-changed'));
      onDeleted();
    } catch (e) {
      toast.error(errorText(e) || t('plaza.detail.deleteFailed'));
    }
  };

  if (task === undefined) return <div className="plaza-page muted">{t('plaza.promptTool.loading')}</div>;
  if (!task) return <div className="plaza-page">{t('plaza.promptTool.missing')}</div>;
  const platforms = PLATFORMS.filter((p) => tagsOf(task).some((tag) => platformFromStorage(tag) === p));
  return (
    <div className="plaza-page" data-testid="prompt-tool-detail">
      <button type="button" className="link-btn" onClick={onBack}>
        ← {t('plaza.promptTool.back')}
      </button>
      <div className="plaza-head">
        <div>
          <h2>{task.name}</h2>
          <div className="muted">
            {['idle', 'running', 'paused', 'completed', 'failed'].includes(task.status) ? t(`plaza.promptTool.status.${task.status}`) : task.status} ·{' '}
            {scheduleText(task)}
          </div>
          <div className="plaza-badges">
            {platforms.map((p) => (
              <span key={p} className="plaza-badge platform">
                {platformName(p, i18n.language)}
              </span>
            ))}
          </div>
        </div>
        <div className="plaza-row">
          <button type="button" className="btn primary" disabled={running} onClick={() => void runNow()}>
            {running ? t('plaza.promptTool.running') : t('plaza.promptTool.runNow')}
          </button>
          <div className="plaza-menu">
            <button type="button" className="btn" disabled={running} aria-label={t('plaza.detail.more')} onClick={() => setMenuOpen(!menuOpen)}>
              ⋯
            </button>
            {menuOpen && (
              <div className="plaza-menu-list" role="menu">
                {task.status === 'paused' ? (
                  <button type="button" role="menuitem" onClick={() => void act('resume_task', t('plaza.promptTool.resumed'))}>
                    {t('plaza.promptTool.resume')}
                  </button>
                ) : (
                  <button type="button" role="menuitem" onClick={() => void act('pause_task', t('plaza.promptTool.paused'))}>
                    {t('plaza.promptTool.pause')}
                  </button>
                )}
                <button type="button" role="menuitem" className="danger" onClick={() => void remove()}>
                  {t('plaza.promptTool.delete')}
                </button>
              </div>
            )}
          </div>
        </div>
      </div>
      <div className="plaza-tabs" role="tablist">
        {(['config', 'history'] as const).map((key) => (
          <button key={key} type="button" role="tab" aria-selected={tab === key} className={`chip ${tab === key ? 'active' : ''}`} onClick={() => setTab(key)}>
            {t(`plaza.promptTool.tabs.${key}`)}
          </button>
        ))}
      </div>
      {tab === 'config' ? (
        <dl className="plaza-fields">
          <dt>{t('plaza.promptTool.name')}</dt>
          <dd>{task.name}</dd>
          <dt>{t('plaza.promptTool.schedule')}</dt>
          <dd>{scheduleText(task)}</dd>
          <dt>{t('plaza.promptTool.totalRuns')}</dt>
          <dd>{task.totalExecutions ?? 0}</dd>
          {task.userDescription && (
            <>
              <dt>{t('plaza.promptTool.userRequirements')}</dt>
              <dd className="plaza-pre">{task.userDescription}</dd>
            </>
          )}
          {(task.description || task.text) && (
            <>
              <dt>{t('plaza.promptTool.instructions')}</dt>
              <dd className="plaza-pre">{task.description || task.text}</dd>
            </>
          )}
        </dl>
      ) : history === null ? (
        <div className="muted">{t('plaza.promptTool.loading')}</div>
      ) : history.length === 0 ? (
        <div className="muted">{t('plaza.promptTool.noHistory')}</div>
      ) : (
        <ul className="plaza-history">
          {history.map((row) => (
            <li key={row.id}>
              <span className="plaza-badge">{row.status}</span> <span className="muted">{row.startedAt ?? row.startTime ?? ''}</span>{' '}
              <span>{(row.output ?? '').slice(0, 80)}</span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

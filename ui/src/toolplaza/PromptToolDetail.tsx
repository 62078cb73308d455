import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useToast } from '../app/services';
import { errorText } from '../native/bridge';
import { ListenerManager } from '../native/events';
import { TranscriptDialog } from '../tasks/TaskDialogs';
import { TASK_DETAIL_EVENTS, tasksApi, type ExecutionDetail, type TaskDetail } from '../tasks/tasksApi';
import { intervalText, type Execution, type Task } from '../tasks/tasksModel';
import { PromptToolEditDialog } from './PromptToolEditDialog';
import { TemplateIcon } from './templateIcon';
import { PLATFORMS, platformFromStorage, platformName } from './toolPlazaModel';

function scheduleText(t: (k: string, v?: Record<string, unknown>) => string, task: Task): string {
  if (task.scheduleMode === 'interval' || (!task.schedules.length && task.intervalSeconds)) {
    return task.intervalSeconds ? intervalText(t, task.intervalSeconds) : '—';
  }
  return task.schedules.length ? task.schedules.join(', ') : '—';
}

/** Month/day hour:minute in the interface language; "—" when empty. */
function shortTime(value: string | undefined, language: string): string {
  if (!value) return '—';
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return value;
  return date.toLocaleString(language, { month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hour12: false });
}

/** A prompt tool (an AI task made from a template): run it, edit it, read its configuration and its runs. */
export function PromptToolDetail({ taskId, onBack, onDeleted }: { taskId: string; onBack: () => void; onDeleted: () => void }) {
  const { t, i18n } = useTranslation();
  const toast = useToast();
  const [detail, setDetail] = useState<TaskDetail | null | undefined>(undefined);
  const [tab, setTab] = useState<'config' | 'history'>('config');
  const [history, setHistory] = useState<Execution[] | null>(null);
  const [running, setRunning] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const [editing, setEditing] = useState(false);
  const [transcript, setTranscript] = useState<ExecutionDetail | null>(null);
  const tabRef = useRef(tab);
  tabRef.current = tab;

  const load = useCallback(
    async (silent = false) => {
      try {
        setDetail(await tasksApi.detail(taskId));
      } catch (e) {
        toast.error(errorText(e) || t('plaza.promptTool.loadFailed'));
        if (!silent) setDetail(null);
      }
    },
    [taskId, t, toast],
  );
  const loadHistory = useCallback(async () => {
    try {
      setHistory(await tasksApi.history(taskId, 30));
    } catch (e) {
      toast.error(errorText(e) || t('plaza.promptTool.historyFailed'));
      setHistory((prev) => prev ?? []);
    }
  }, [taskId, t, toast]);
  const changed = () => window.dispatchEvent(new CustomEvent('rudevezivi-tool-plaza-changed'));

  useEffect(() => {
    void load();
    const listeners = new ListenerManager();
    const onTask = (payload: { taskId?: string; task_id?: string } | null) => {
      if ((payload?.taskId ?? payload?.task_id) !== taskId) return;
      void load(true);
      if (tabRef.current === 'history') void loadHistory();
    };
    for (const e of TASK_DETAIL_EVENTS) void listeners.add(e, onTask);
    return () => listeners.dispose();
  }, [taskId, load, loadHistory]);
  useEffect(() => {
    if (tab === 'history') void loadHistory();
  }, [tab, loadHistory]);

  const openTranscript = async (executionId: string) => {
    try {
      setTranscript(await tasksApi.executionDetail(executionId));
    } catch (e) {
      toast.error(errorText(e) || t('plaza.promptTool.loadFailed'));
    }
  };

  const runNow = async () => {
    setRunning(true);
    try {
      await tasksApi.execute(taskId);
      toast.success(t('plaza.promptTool.triggered'));
      setTab('history');
      void load(true);
      void loadHistory();
      const latest = await tasksApi.history(taskId, 1);
      if (latest[0]) await openTranscript(latest[0].id);
    } catch (e) {
      toast.error(errorText(e) || t('plaza.promptTool.triggerFailed'));
    } finally {
      setRunning(false);
    }
  };

  const act = async (command: 'pause' | 'resume', ok: string) => {
    setMenuOpen(false);
    try {
      await tasksApi[command](taskId);
      toast.success(ok);
      void load(true);
      changed();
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
      await tasksApi.remove(taskId);
      toast.success(t('plaza.promptTool.deleted'));
      changed();
      onDeleted();
    } catch (e) {
      toast.error(errorText(e) || t('plaza.detail.deleteFailed'));
    }
  };

  if (detail === undefined) return <div className="plaza-page muted">{t('plaza.promptTool.loading')}</div>;
  if (!detail) return <div className="plaza-page">{t('plaza.promptTool.missing')}</div>;
  const { task, statistics } = detail;
  const platforms = PLATFORMS.filter((p) => task.tags.some((tag) => platformFromStorage(tag) === p));
  const status = ['idle', 'running', 'paused', 'completed', 'failed'].includes(task.status) ? t(`plaza.promptTool.status.${task.status}`) : task.status;
  const successRate = statistics.totalExecutions > 0 ? `${Math.round((statistics.successCount / statistics.totalExecutions) * 100)}%` : '—';
  return (
    <div className="plaza-page" data-testid="prompt-tool-detail">
      <button type="button" className="link-btn" onClick={onBack}>
        ← {t('plaza.promptTool.back')}
      </button>
      <div className="plaza-head">
        <div>
          <h2>
            <TemplateIcon source={{ name: task.name, tags: task.tags }} /> {task.name}
          </h2>
          <div className="muted" data-testid="prompt-tool-status">
            {status} · {scheduleText(t, task)}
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
          <button type="button" className="btn primary" data-testid="prompt-tool-run" disabled={running} onClick={() => void runNow()}>
            {running ? t('plaza.promptTool.running') : t('plaza.promptTool.runNow')}
          </button>
          <div className="plaza-menu">
            <button type="button" className="btn" disabled={running} aria-label={t('plaza.detail.more')} onClick={() => setMenuOpen(!menuOpen)}>
              ⋯
            </button>
            {menuOpen && (
              <div className="plaza-menu-list" role="menu">
                <button
                  type="button"
                  role="menuitem"
                  disabled={running}
                  onClick={() => {
                    setMenuOpen(false);
                    setEditing(true);
                  }}
                >
                  {t('plaza.promptTool.editTool')}
                </button>
                {task.status === 'paused' ? (
                  <button type="button" role="menuitem" disabled={running} onClick={() => void act('resume', t('plaza.promptTool.resumed'))}>
                    {t('plaza.promptTool.resume')}
                  </button>
                ) : (
                  <button type="button" role="menuitem" disabled={running} onClick={() => void act('pause', t('plaza.promptTool.paused'))}>
                    {t('plaza.promptTool.pause')}
                  </button>
                )}
                <button type="button" role="menuitem" className="danger" disabled={running} onClick={() => void remove()}>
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
        <>
          <h3>{t('plaza.promptTool.basic')}</h3>
          <dl className="plaza-fields" data-testid="prompt-tool-config">
            <dt>{t('plaza.promptTool.name')}</dt>
            <dd>{task.name}</dd>
            <dt>{t('plaza.promptTool.schedule')}</dt>
            <dd>{scheduleText(t, task)}</dd>
            <dt>{t('plaza.promptTool.lastRun')}</dt>
            <dd>{shortTime(task.lastExecutionTime, i18n.language)}</dd>
            <dt>{t('plaza.promptTool.nextRun')}</dt>
            <dd>{shortTime(task.nextExecutionTime, i18n.language)}</dd>
            <dt>{t('plaza.promptTool.totalRuns')}</dt>
            <dd>{statistics.totalExecutions}</dd>
            <dt>{t('plaza.promptTool.successRate')}</dt>
            <dd>{successRate}</dd>
            {task.userDescription && (
              <>
                <dt>{t('plaza.promptTool.userRequirements')}</dt>
                <dd className="plaza-pre">{task.userDescription}</dd>
              </>
            )}
            {task.target && (
              <>
                <dt>{t('plaza.promptTool.instructions')}</dt>
                <dd className="plaza-pre">{task.target}</dd>
              </>
            )}
          </dl>
        </>
      ) : history === null ? (
        <div className="muted">{t('plaza.promptTool.loading')}</div>
      ) : history.length === 0 ? (
        <div className="muted">{t('plaza.promptTool.noHistory')}</div>
      ) : (
        <ul className="plaza-history" data-testid="prompt-tool-history">
          {history.map((row) => (
            <li key={row.id}>
              <button type="button" className="link-btn" onClick={() => void openTranscript(row.id)}>
                <span className="plaza-badge">{row.status}</span> <span className="muted">{row.startTime}</span>{' '}
                <span>{(row.finalOutput || row.output || '').slice(0, 80)}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
      {editing && (
        <PromptToolEditDialog
          task={task}
          onClose={() => setEditing(false)}
          onSaved={() => {
            setEditing(false);
            void load(true);
            changed();
          }}
        />
      )}
      {transcript && (
        <TranscriptDialog
          key={transcript.execution.id}
          initial={transcript}
          onClose={() => setTranscript(null)}
          onEnded={() => {
            void load(true);
            if (tabRef.current === 'history') void loadHistory();
          }}
        />
      )}
    </div>
  );
}

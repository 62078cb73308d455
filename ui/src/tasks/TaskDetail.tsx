import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useToast } from '../app/services';
import { userError } from '../lib/userError';
import { ListenerManager } from '../native/events';
import { TaskEditor } from './TaskEditor';
import { reportTaskEditState } from './taskEditState';
import { copyText } from './copyText';
import { Modal } from '../app/Modal';
import { ExecutionDialog, TranscriptDialog, execStatusText } from './TaskDialogs';
import { TASK_DETAIL_EVENTS, tasksApi, type ExecutionDetail, type TaskDetail as Detail } from './tasksApi';
import { cronToRule, describeRule, intervalText, timeText, type Execution } from './tasksModel';

type Dialog = { kind: 'transcript'; detail: ExecutionDetail } | { kind: 'script'; execution: Execution } | { kind: 'logs-failed'; text: string } | null;

/** The script output panel's state of a run status. */
export function scriptState(status: string | undefined): 'idle' | 'running' | 'completed' | 'failed' {
  if (status === 'running' || status === 'pending') return 'running';
  if (status === 'success') return 'completed';
  return status ? 'failed' : 'idle';
}

function useNow(active: boolean) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (!active) return;
    const timer = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(timer);
  }, [active]);
  return now;
}

/** One task: header with its actions, statistics, history with the run dialogs, configuration. */
export function TaskDetail({ taskId, onDeleted }: { taskId: string; onDeleted: () => void }) {
  const { t } = useTranslation();
  const toast = useToast();
  const [detail, setDetail] = useState<Detail | null>(null);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const [busy, setBusy] = useState<'run' | 'pause' | 'resume' | null>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  const [editing, setEditing] = useState(false);
  const [showAll, setShowAll] = useState(false);
  const [historyEdit, setHistoryEdit] = useState(false);
  const [selection, setSelection] = useState<string[]>([]);
  const [expanded, setExpanded] = useState(false);
  const [dialog, setDialog] = useState<Dialog>(null);
  const [dirty, setDirty] = useState(false);
  const [loadingLogs, setLoadingLogs] = useState<string | null>(null);
  const current = useRef(taskId);
  current.current = taskId;

  const load = useCallback(
    (quiet = false) => {
      if (!quiet) setLoading(true);
      const id = taskId;
      tasksApi
        .detail(id)
        .then((next) => {
          if (current.current !== id) return;
          setDetail(next);
          setLoadError(null);
        })
        .catch((e: unknown) => current.current === id && setLoadError(userError(e, t('tasksView.detail.loadFailed'))))
        .finally(() => current.current === id && setLoading(false));
    },
    [taskId, t],
  );

  useEffect(() => {
    setShowAll(false);
    setHistoryEdit(false);
    setSelection([]);
    setActionError(null);
    setEditing(false);
    load();
    const listeners = new ListenerManager();
    for (const name of TASK_DETAIL_EVENTS)
      void listeners.add<{ taskId?: string }>(name, (payload) => {
        if (payload?.taskId !== taskId) return;
        if (name === 'task-deleted') onDeleted();
        else load(true);
      });
    return () => listeners.dispose();
  }, [taskId, load, onDeleted]);

  useEffect(() => {
    if (!menuOpen) return;
    const close = () => setMenuOpen(false);
    window.addEventListener('mousedown', close);
    return () => window.removeEventListener('mousedown', close);
  }, [menuOpen]);

  const taskName = detail?.task.name ?? '';
  useEffect(() => {
    reportTaskEditState({ taskId, taskName, isEditing: editing, hasUnsavedChanges: editing && dirty });
  }, [taskId, taskName, editing, dirty]);
  useEffect(() => () => reportTaskEditState(null), []);

  const history = detail?.history ?? [];
  const anyRunning = history.some((h) => h.status === 'running');
  const now = useNow(anyRunning);
  // A running script's output is fetched once a second while it runs.
  const scriptRunning = !!detail && detail.task.executionMode !== 'ai_session' && detail.task.status === 'running';
  useEffect(() => {
    if (!scriptRunning) return;
    const timer = window.setInterval(() => load(true), 1000);
    return () => window.clearInterval(timer);
  }, [scriptRunning, load]);

  if (loading && !detail) return <div className="task-detail-state muted">{t('tasksView.detail.loading')}</div>;
  if (loadError && !detail) return <div className="task-detail-state task-error">{loadError}</div>;
  if (!detail) return <div className="task-detail-state muted">{t('tasksView.detail.missing')}</div>;

  const { task, statistics } = detail;
  const ai = task.executionMode === 'ai_session';
  const running = task.status === 'running';

  if (editing)
    return (
      <TaskEditor
        mode="edit"
        task={task}
        onSaved={() => {
          setEditing(false);
          setDirty(false);
          load();
        }}
        onCancel={() => {
          setEditing(false);
          setDirty(false);
        }}
        onDirtyChange={setDirty}
      />
    );

  const act = async (kind: 'run' | 'pause' | 'resume') => {
    setBusy(kind);
    setActionError(null);
    try {
      if (kind === 'run') {
        await tasksApi.execute(task.id);
        toast.success(task.isScheduled ? t('tasksView.detail.testStarted') : t('tasksView.detail.runStarted'));
      } else if (kind === 'pause') await tasksApi.pause(task.id);
      else await tasksApi.resume(task.id);
    } catch (e) {
      const text = userError(e);
      setActionError(text);
      if (kind === 'run') toast.error(text);
    } finally {
      setBusy(null);
      load(true);
    }
  };

  const remove = async () => {
    const answer = await toast.confirm({
      title: t('tasksView.detail.delete'),
      message: (
        <>
          <p className="muted">{t('tasksView.detail.deleteSubtitle')}</p>
          <p>{t('tasksView.detail.deleteBody', { name: task.name })}</p>
        </>
      ),
      confirmText: t('tasksView.detail.confirmDelete'),
      cancelText: t('common.cancel'),
      danger: true,
    });
    if (answer !== true && !(typeof answer === 'object' && answer.confirmed)) return;
    try {
      await tasksApi.remove(task.id);
      onDeleted();
    } catch (e) {
      setActionError(userError(e));
    }
  };

  const openLogs = async (execution: Execution) => {
    if (!ai) {
      setDialog({ kind: 'script', execution });
      return;
    }
    setLoadingLogs(execution.id);
    try {
      const next = await tasksApi.executionDetail(execution.id);
      if (current.current === taskId) setDialog({ kind: 'transcript', detail: next });
    } catch (e) {
      if (current.current === taskId) setDialog({ kind: 'logs-failed', text: userError(e, t('tasksView.detail.historyFailed')) });
    } finally {
      setLoadingLogs(null);
    }
  };

  const deleteExecutions = async (ids: string[]) => {
    const answer = await toast.confirm({
      title: t('tasksView.detail.deleteExecutionsTitle', { count: ids.length }),
      message: t('tasksView.detail.deleteExecutionsMessage'),
      confirmText: t('common.delete'),
      cancelText: t('common.cancel'),
      danger: true,
    });
    if (answer !== true && !(typeof answer === 'object' && answer.confirmed)) return;
    const errors: string[] = [];
    let deleted = 0;
    for (const id of ids) {
      try {
        await tasksApi.deleteExecution(id);
        deleted++;
      } catch (e) {
        errors.push(userError(e));
      }
    }
    setSelection([]);
    if (dialog && ((dialog.kind === 'transcript' && ids.includes(dialog.detail.execution.id)) || (dialog.kind === 'script' && ids.includes(dialog.execution.id))))
      setDialog(null);
    load(true);
    if (deleted > 0) void tasksApi.invalidateStorage().catch(() => {});
    if (errors.length > 0) setActionError(errors[0]);
    else toast.success(t('tasksView.detail.deletedExecutions', { count: deleted }));
  };

  const shown = showAll ? history : history.slice(0, 5);
  const selectable = shown.filter((h) => h.status !== 'running' && h.status !== 'pending').map((h) => h.id);
  const last = task.lastExecution ?? history[0];
  const rules = task.schedules.map((s) => cronToRule(s)).filter((r) => r !== null);

  return (
    <div className="task-detail" data-testid="task-detail">
      <header className="task-header">
        <div className="task-title-row">
          <h2 data-testid="task-title">{task.name}</h2>
          <span className="task-badge">{ai ? t('tasksView.detail.aiTask') : t('tasksView.detail.pythonTask')}</span>
          {ai && task.permissionMode === 'full_access' && (
            <span className="task-badge tone-danger" data-testid="task-full-access">
              ⚠️ {t('tasksView.detail.fullAccess')}
            </span>
          )}
        </div>
        <div className="muted" data-testid="task-status-line">
          {t(`tasksView.status.${['idle', 'running', 'paused', 'completed', 'failed'].includes(task.status) ? task.status : 'idle'}`)} ·{' '}
          {t('tasksView.detail.lastRun')} {task.lastExecutionTime ? timeText(task.lastExecutionTime) : t('tasksView.detail.neverRun')}
        </div>
        {task.status === 'paused' && task.pauseReason === 'accounts_unavailable' && (
          <div className="task-warning">{t('tasksView.detail.accountsUnavailable')}</div>
        )}
        {!ai && task.description && <div className="muted">{task.description}</div>}
        {task.userDescription && <div className="muted">{task.userDescription}</div>}
        <div className="task-actions">
          {task.isScheduled ? (
            <>
              <button type="button" className="btn btn-primary" data-testid="task-run" disabled={running || busy === 'run'} onClick={() => void act('run')}>
                {busy === 'run' ? t('tasksView.detail.testing') : t('tasksView.detail.testNow')}
              </button>
              {task.status === 'paused' ? (
                <button type="button" className="btn" data-testid="task-resume" disabled={busy === 'resume'} onClick={() => void act('resume')}>
                  {busy === 'resume' ? t('tasksView.detail.resuming') : t('tasksView.detail.resume')}
                </button>
              ) : (
                !running && (
                  <button type="button" className="btn" data-testid="task-pause" disabled={busy === 'pause'} onClick={() => void act('pause')}>
                    {busy === 'pause' ? t('tasksView.detail.pausing') : t('tasksView.detail.pause')}
                  </button>
                )
              )}
            </>
          ) : (
            <button type="button" className="btn btn-primary" data-testid="task-run" disabled={running || busy === 'run'} onClick={() => void act('run')}>
              {busy === 'run' ? t('tasksView.detail.runningNow') : t('tasksView.detail.runNow')}
            </button>
          )}
          <div className="task-menu-anchor" onMouseDown={(e) => e.stopPropagation()}>
            <button type="button" className="btn" data-testid="task-more" aria-label={t('tasksView.detail.more')} onClick={() => setMenuOpen((o) => !o)}>
              ⋯
            </button>
            {menuOpen && (
              <div className="context-menu task-menu">
                <button disabled={running} data-testid="task-edit" onClick={() => (setMenuOpen(false), setEditing(true))}>
                  {t('tasksView.detail.edit')}
                </button>
                <button disabled={running} data-testid="task-delete" onClick={() => (setMenuOpen(false), void remove())}>
                  {t('tasksView.detail.delete')}
                </button>
              </div>
            )}
          </div>
        </div>
        {actionError && <div className="task-error" data-testid="task-action-error">{actionError}</div>}
      </header>

      <section className="task-card">
        <h3>{t('tasksView.detail.statistics')}</h3>
        <div className="muted">{t('tasksView.detail.avgDuration', { duration: statistics.averageDuration })}</div>
        <div className="task-stats">
          <div>
            <div className="task-stat-value">{statistics.totalExecutions}</div>
            <div className="muted">{t('tasksView.detail.totalRuns')}</div>
          </div>
          <div>
            <div className="task-stat-value tone-success">{statistics.successCount}</div>
            <div className="muted">{t('tasksView.detail.success')}</div>
          </div>
          <div>
            <div className="task-stat-value tone-failure">{statistics.failureCount}</div>
            <div className="muted">{t('tasksView.detail.failed')}</div>
          </div>
          <div>
            <div className="task-stat-value">{statistics.successRate}%</div>
            <div className="muted">{t('tasksView.detail.successRate')}</div>
          </div>
        </div>
      </section>

      <section className="task-card" data-testid="task-history">
        <div className="task-card-head">
          <h3>{t('tasksView.detail.history')}</h3>
          {history.length > 0 && (
            <button type="button" className="btn btn-sm btn-ghost" onClick={() => (setHistoryEdit((e) => !e), setSelection([]))}>
              {historyEdit ? t('tasksView.detail.historyDone') : t('tasksView.detail.historyEdit')}
            </button>
          )}
          {historyEdit && (
            <button
              type="button"
              className="btn btn-sm btn-ghost"
              onClick={() => setSelection(selection.length === selectable.length ? [] : selectable)}
            >
              {selection.length === selectable.length && selectable.length > 0 ? t('tasksView.detail.deselectAll') : t('tasksView.detail.selectAll')}
            </button>
          )}
        </div>
        <ul className="task-history">
          {shown.map((run) => {
            const live = run.status === 'running' || run.status === 'pending';
            const seconds =
              run.status === 'running' && run.startTime
                ? `${(Math.max(0, now - new Date(run.startTime).getTime()) / 1000).toFixed(1)}s`
                : run.duration !== undefined
                  ? `${run.duration.toFixed(1)}s`
                  : '-';
            const scriptName = run.scriptPath ? run.scriptPath.split('/').pop() : (run.command ?? '—');
            return (
              <li key={run.id} className={`task-history-row tone-${run.status}`} data-testid="task-history-row" data-status={run.status}>
                {historyEdit && (
                  <input
                    type="checkbox"
                    disabled={live}
                    checked={selection.includes(run.id)}
                    onChange={(e) => setSelection((s) => (e.target.checked ? [...s, run.id] : s.filter((x) => x !== run.id)))}
                  />
                )}
                <span className={`task-dot tone-${run.status}`} title={execStatusText(t, run.status)} />
                <span>{timeText(run.startTime)}</span>
                <span className="muted" title={run.scriptPath ?? run.command}>
                  {ai ? (run.sessionCode ?? '—') : scriptName}
                </span>
                <span className="spacer" />
                <span className="muted">{seconds}</span>
                <button type="button" className="btn btn-sm" data-testid="task-view-logs" disabled={loadingLogs !== null} onClick={() => void openLogs(run)}>
                  {loadingLogs === run.id ? t('tasksView.detail.loadingProcess') : t('tasksView.detail.viewLogs')}
                </button>
                {!live && !historyEdit && (
                  <button
                    type="button"
                    className="btn btn-sm btn-ghost"
                    title={t('tasksView.detail.deleteExecution')}
                    aria-label={t('tasksView.detail.deleteExecution')}
                    onClick={() => void deleteExecutions([run.id])}
                  >
                    ✕
                  </button>
                )}
              </li>
            );
          })}
        </ul>
        {history.length > 5 && (
          <button type="button" className="btn btn-sm btn-ghost" onClick={() => setShowAll((s) => !s)}>
            {showAll ? t('tasksView.detail.collapse') : t('tasksView.detail.viewAll', { count: history.length })}
          </button>
        )}
        {historyEdit && (
          <div className="task-history-footer">
            <span>{t('tasksView.detail.selected', { count: selection.length })}</span>
            <button type="button" className="btn btn-sm btn-danger" disabled={selection.length === 0} onClick={() => void deleteExecutions(selection)}>
              {t('tasksView.detail.deleteSelected')}
            </button>
            <button type="button" className="btn btn-sm" onClick={() => (setHistoryEdit(false), setSelection([]))}>
              {t('common.cancel')}
            </button>
          </div>
        )}
      </section>

      <section className="task-card">
        <h3>{t('tasksView.detail.summary')}</h3>
        <dl className="task-dl">
          <dt>{t('tasksView.detail.taskType')}</dt>
          <dd>{task.isScheduled ? t('tasksView.detail.scheduledTask') : t('tasksView.detail.manualTask')}</dd>
          {task.isScheduled &&
            (task.scheduleMode === 'interval' ? (
              <>
                <dt>{t('tasksView.detail.executionInterval')}</dt>
                <dd>{intervalText(t, task.intervalSeconds)}</dd>
              </>
            ) : task.schedules.length > 0 ? (
              <>
                <dt>{t('tasksView.detail.cron')}</dt>
                <dd>
                  {task.schedules.map((s) => (
                    <div key={s} className="mono">
                      {s}
                    </div>
                  ))}
                </dd>
                <dt>{t('tasksView.detail.localTime')}</dt>
                <dd>
                  {rules.map((r) => (
                    <div key={r!.id}>{describeRule(t, r!)}</div>
                  ))}
                </dd>
              </>
            ) : (
              <>
                <dt>{t('tasksView.detail.scheduleRule')}</dt>
                <dd>{t('tasksView.interval.notConfigured')}</dd>
              </>
            ))}
          {ai ? (
            <>
              <dt>{t('tasksView.detail.permissionMode')}</dt>
              <dd data-testid="task-permission-mode">
                {task.permissionMode === 'full_access' ? (
                  <span className="tone-danger">⚠️ {t('tasksView.detail.fullAccess')} — {t('tasksView.detail.fullAccessWarning')}</span>
                ) : (
                  t('tasksView.detail.looseMode')
                )}
              </dd>
              <dt>{t('tasksView.detail.aiDescription')}</dt>
              <dd>
                <div className={expanded ? 'task-desc' : 'task-desc task-clamp'}>{task.description || t('tasksView.detail.noDescription')}</div>
                {task.description.split('\n').length > 5 && (
                  <button type="button" className="btn btn-sm btn-ghost" onClick={() => setExpanded((x) => !x)}>
                    {expanded ? t('tasksView.detail.collapse') : t('tasksView.detail.showMore')}
                  </button>
                )}
              </dd>
            </>
          ) : (
            <>
              <dt>{t('tasksView.detail.scriptPath')}</dt>
              <dd>{task.scriptPath || t('tasksView.detail.notSpecified')}</dd>
            </>
          )}
        </dl>
      </section>

      {!ai && running && (
        <section className="task-card" data-testid="task-script-output">
          <div className="task-card-head">
            <h3>{t('tasksView.detail.scriptOutput')}</h3>
            <span className="task-badge">{t(`tasksView.detail.scriptState.${scriptState(last?.status)}`)}</span>
          </div>
          <pre className="code-block">
            {last?.output || (last?.status === 'running' || last?.status === 'pending' ? t('tasksView.detail.scriptRunning') : t('tasksView.detail.scriptWaiting'))}
          </pre>
          {last?.error && (
            <div className="task-error">
              {t('tasksView.detail.scriptError')} {last.error}
            </div>
          )}
        </section>
      )}

      {last && (
        <section className="task-card" data-testid="task-last-execution">
          <h3>{t('tasksView.detail.lastExecution')}</h3>
          <dl className="task-dl">
            <dt>{t('tasksView.detail.status')}</dt>
            <dd>{execStatusText(t, last.status)}</dd>
            <dt>{t('tasksView.detail.time')}</dt>
            <dd>{timeText(last.startTime)}</dd>
            <dt>{t('tasksView.detail.duration')}</dt>
            <dd>{last.duration !== undefined ? `${last.duration.toFixed(2)}s` : '-'}</dd>
            <dt>{t('tasksView.detail.exitCode')}</dt>
            <dd>{last.exitCode ?? '-'}</dd>
          </dl>
          {last.output && (
            <details>
              <summary>{t('tasksView.detail.output')}</summary>
              <pre className="code-block">{last.output}</pre>
              {last.status === 'failure' && !last.error && (
                <button
                  type="button"
                  className="btn btn-sm"
                  data-testid="task-copy-output"
                  title={t('tasksView.detail.copyOutput')}
                  onClick={() =>
                    void copyText(last.output)
                      .then(() => toast.success(t('tasksView.detail.outputCopied')))
                      .catch(() => toast.error(t('tasksView.detail.copyFailed')))
                  }
                >
                  {t('tasksView.detail.copy')}
                </button>
              )}
            </details>
          )}
          {last.error && (
            <div>
              <div className="muted">{t('tasksView.detail.errorInfo')}</div>
              <pre className="code-block">{last.error}</pre>
              <button
                type="button"
                className="btn btn-sm"
                title={t('tasksView.detail.copyError')}
                onClick={() =>
                  void copyText(last.error)
                    .then(() => toast.success(t('tasksView.detail.errorCopied')))
                    .catch(() => toast.error(t('tasksView.detail.copyFailed')))
                }
              >
                {t('tasksView.detail.copy')}
              </button>
            </div>
          )}
        </section>
      )}

      {dialog?.kind === 'logs-failed' && (
        <Modal title={t('tasksView.detail.processFailed')} onClose={() => setDialog(null)} closeLabel={t('common.close')}>
          <p className="task-error" data-testid="task-logs-failed">
            {dialog.text}
          </p>
        </Modal>
      )}
      {dialog?.kind === 'transcript' && <TranscriptDialog initial={dialog.detail} onClose={() => setDialog(null)} onEnded={() => load(true)} />}
      {dialog?.kind === 'script' && <ExecutionDialog execution={dialog.execution} onClose={() => setDialog(null)} onEnded={() => load(true)} />}
    </div>
  );
}

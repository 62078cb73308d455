import { useCallback, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Modal } from '../app/Modal';
import { useToast } from '../app/services';
import { errorText } from '../native/bridge';
import { ListenerManager } from '../native/events';
import { ButlerForm, platformLabel } from './ButlerForm';
import { allStale, runDuration, runSummary, shortTime, staleAccounts, type ButlerAccounts } from './butlerModel';
import { TranscriptDialog, execStatusText } from './TaskDialogs';
import { TASK_DETAIL_EVENTS, tasksApi, type ExecutionDetail, type TaskDetail } from './tasksApi';
import { BUTLER_PREFIX, decodeButlerConfig, type Execution } from './tasksModel';

const modeKey = (taskId: string) => `butler_detail_mode_${taskId}`;

/** The account's picture from the current account lists, else the first letter of its handle. */
function ButlerAvatar({ url, name }: { url?: string; name: string }) {
  const [broken, setBroken] = useState(false);
  if (url && !broken) return <img className="butler-avatar" src={url} alt="" onError={() => setBroken(true)} />;
  return <span className="butler-avatar">{name.slice(0, 1).toUpperCase()}</span>;
}

/** One publishing butler: its configuration and run history, run now, pause, resume, edit, delete. */
export function ButlerDetail({
  taskId,
  accounts,
  onDeleted,
  onUpdated,
  onManageAccounts,
}: {
  taskId: string;
  accounts: ButlerAccounts;
  onDeleted: () => void;
  onUpdated?: () => void;
  onManageAccounts: () => void;
}) {
  const { t, i18n } = useTranslation();
  const toast = useToast();
  const [detail, setDetail] = useState<TaskDetail | null>(null);
  const [loading, setLoading] = useState(true);
  const [editing, setEditing] = useState(() => sessionStorage.getItem(modeKey(taskId)) === 'edit');
  const [tab, setTab] = useState<'config' | 'history'>('config');
  const [history, setHistory] = useState<Execution[]>([]);
  const [running, setRunning] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const [staleDialog, setStaleDialog] = useState(false);
  const [transcript, setTranscript] = useState<ExecutionDetail | null>(null);

  const load = useCallback(() => {
    tasksApi
      .detail(taskId)
      .then(setDetail)
      .catch((e: unknown) => toast.error(errorText(e)))
      .finally(() => setLoading(false));
  }, [taskId, toast]);
  const loadHistory = useCallback(() => {
    tasksApi
      .history(taskId, 30)
      .then(setHistory)
      .catch((e: unknown) => toast.error(errorText(e)));
  }, [taskId, toast]);

  useEffect(() => {
    load();
    const listeners = new ListenerManager();
    for (const name of TASK_DETAIL_EVENTS)
      void listeners.add<{ taskId?: string; task_id?: string }>(name, (payload) => {
        if ((payload?.taskId ?? payload?.task_id) !== taskId) return;
        load();
        if (tab === 'history') loadHistory();
      });
    return () => listeners.dispose();
  }, [taskId, load, loadHistory, tab]);
  useEffect(() => {
    if (tab === 'history') loadHistory();
  }, [tab, loadHistory]);
  useEffect(() => {
    if (!menuOpen) return;
    const close = () => setMenuOpen(false);
    window.addEventListener('mousedown', close);
    return () => window.removeEventListener('mousedown', close);
  }, [menuOpen]);

  if (loading && !detail) return <div className="task-detail-state muted">{t('tasksView.butler.loading')}</div>;
  if (!detail) return <div className="task-detail-state muted">{t('tasksView.butler.missing')}</div>;
  const { task, statistics } = detail;
  const config = decodeButlerConfig(task.description);
  const name = task.name.startsWith(BUTLER_PREFIX) ? task.name.slice(BUTLER_PREFIX.length) : task.name;
  const stale = staleAccounts(config, accounts);
  const everyStale = allStale(config, accounts);

  if (editing && config)
    return (
      <ButlerForm
        editTaskId={task.id}
        initial={{ name: task.name, config }}
        accounts={accounts}
        onManageAccounts={onManageAccounts}
        onSaved={() => {
          sessionStorage.removeItem(modeKey(task.id));
          setEditing(false);
          load();
          onUpdated?.();
        }}
        backLabel={t('tasksView.butler.backToDetail')}
        onBack={() => {
          sessionStorage.removeItem(modeKey(task.id));
          setEditing(false);
        }}
      />
    );

  const runNow = async () => {
    if (everyStale) {
      setStaleDialog(true);
      return;
    }
    setRunning(true);
    try {
      await tasksApi.execute(task.id);
      toast.success(t('tasksView.butler.triggered'));
      setTab('history');
      load();
      const [newest] = await tasksApi.history(task.id, 1);
      setHistory(await tasksApi.history(task.id, 30));
      if (newest) setTranscript(await tasksApi.executionDetail(newest.id));
    } catch (e) {
      toast.error(errorText(e) || t('tasksView.butler.triggerFailed'));
    } finally {
      setRunning(false);
    }
  };
  const pauseOrResume = async () => {
    setMenuOpen(false);
    try {
      if (task.status === 'paused') {
        if (everyStale) {
          setStaleDialog(true);
          return;
        }
        await tasksApi.resume(task.id);
        toast.success(t('tasksView.butler.resumed'));
      } else {
        await tasksApi.pause(task.id);
        toast.success(t('tasksView.butler.paused'));
      }
      load();
      onUpdated?.();
    } catch (e) {
      toast.error(errorText(e) || t('tasksView.butler.actionFailed'));
    }
  };
  const remove = async () => {
    setMenuOpen(false);
    const answer = await toast.confirm({
      title: t('tasksView.butler.deleteTitle'),
      message: t('tasksView.butler.deleteMessage', { name }),
      confirmText: t('tasksView.detail.confirmDelete'),
      cancelText: t('common.cancel'),
      danger: true,
    });
    if (answer !== true && !(typeof answer === 'object' && answer.confirmed)) return;
    try {
      await tasksApi.remove(task.id);
      sessionStorage.removeItem(modeKey(task.id));
      sessionStorage.removeItem('butler_form_draft');
      toast.success(t('tasksView.butler.deleted'));
      onDeleted();
    } catch (e) {
      toast.error(errorText(e) || t('tasksView.butler.deleteFailed'));
    }
  };
  const clear = async () => {
    try {
      await tasksApi.clearHistory(task.id);
      setHistory([]);
      toast.success(t('tasksView.butler.cleared'));
    } catch {
      toast.error(t('tasksView.butler.clearFailed'));
    }
  };

  return (
    <div className="task-detail" data-testid="butler-detail">
      <header className="task-header">
        <h2>{name}</h2>
        <div className="muted">
          {t(`tasksView.status.${['idle', 'running', 'paused', 'completed', 'failed'].includes(task.status) ? task.status : 'idle'}`)} ·{' '}
          {task.intervalSeconds ? t('tasksView.butler.everyMinutes', { count: Math.round(task.intervalSeconds / 60) }) : '—'}
        </div>
        {task.status === 'paused' && task.pauseReason === 'accounts_unavailable' && <div className="task-warning">{t('tasksView.detail.accountsUnavailable')}</div>}
        <div className="task-actions">
          <button type="button" className="btn btn-primary" data-testid="butler-run" disabled={running} onClick={() => void runNow()}>
            {running ? t('tasksView.butler.running') : t('tasksView.butler.runNow')}
          </button>
          <div className="task-menu-anchor" onMouseDown={(e) => e.stopPropagation()}>
            <button type="button" className="btn" data-testid="butler-more" aria-label={t('tasksView.butler.more')} onClick={() => setMenuOpen((o) => !o)}>
              ⋯
            </button>
            {menuOpen && (
              <div className="context-menu task-menu">
                <button
                  onClick={() => {
                    setMenuOpen(false);
                    sessionStorage.setItem(modeKey(task.id), 'edit');
                    setEditing(true);
                  }}
                >
                  {t('tasksView.butler.editConfig')}
                </button>
                <button onClick={() => void pauseOrResume()}>{task.status === 'paused' ? t('tasksView.butler.resumeRun') : t('tasksView.butler.pauseRun')}</button>
                <button onClick={() => void remove()}>{t('tasksView.butler.deleteButler')}</button>
              </div>
            )}
          </div>
        </div>
      </header>
      <div className="task-actions">
        <button type="button" className={`btn btn-sm ${tab === 'config' ? 'btn-primary' : ''}`} onClick={() => setTab('config')}>
          {t('tasksView.butler.tabConfig')}
        </button>
        <button type="button" className={`btn btn-sm ${tab === 'history' ? 'btn-primary' : ''}`} data-testid="butler-tab-history" onClick={() => setTab('history')}>
          {t('tasksView.butler.tabHistory')}
        </button>
      </div>
      {tab === 'config' ? (
        <>
          <section className="task-card">
            <h3>{t('tasksView.butler.basicInfo')}</h3>
            <dl className="task-dl">
              <dt>{t('tasksView.butler.infoName')}</dt>
              <dd>{name}</dd>
              <dt>{t('tasksView.butler.infoInterval')}</dt>
              <dd>{task.intervalSeconds ? t('tasksView.butler.everyMinutes', { count: Math.round(task.intervalSeconds / 60) }) : '—'}</dd>
              <dt>{t('tasksView.butler.lastRun')}</dt>
              <dd>{shortTime(task.lastExecutionTime)}</dd>
              <dt>{t('tasksView.butler.nextRun')}</dt>
              <dd>{shortTime(task.nextExecutionTime)}</dd>
              <dt>{t('tasksView.butler.totalRuns')}</dt>
              <dd>{statistics.totalExecutions}</dd>
              <dt>{t('tasksView.butler.successRate')}</dt>
              <dd>{statistics.totalExecutions > 0 ? `${Math.round(statistics.successRate)}%` : '—'}</dd>
            </dl>
          </section>
          <section className="task-card">
            <h3>{t('tasksView.butler.prompt')}</h3>
            <div className="task-desc">{config?.prompt ?? ''}</div>
          </section>
          <section className="task-card" data-testid="butler-targets">
            <h3>{t('tasksView.butler.targets')}</h3>
            {(config?.targets ?? []).length === 0 && <div className="muted">{t('tasksView.butler.noTargets')}</div>}
            {(config?.targets ?? []).flatMap((target) =>
              target.accounts.map((account) => (
                <div key={`${target.platform}:${account.accountId}`} className="butler-account">
                  <ButlerAvatar url={accounts[target.platform]?.find((a) => a.accountId === account.accountId)?.avatarUrl} name={account.screenName} />
                  <span>@{account.screenName}</span>
                  <span className="muted">{platformLabel(target.platform, i18n.language)}</span>
                  {stale.has(`${target.platform}:${account.accountId}`) && <span className="task-badge tone-danger">{t('tasksView.butler.expired')}</span>}
                </div>
              )),
            )}
            {(stale.size > 0 || (config?.targets ?? []).length === 0) && (
              <button type="button" className="btn btn-sm" onClick={onManageAccounts}>
                {t('tasksView.butler.goAccounts')}
              </button>
            )}
          </section>
        </>
      ) : (
        <section className="task-card" data-testid="butler-history">
          <div className="task-card-head">
            <h3>{t('tasksView.butler.recentRuns')}</h3>
            <button type="button" className="btn btn-sm" onClick={loadHistory}>
              {t('tasksView.butler.refresh')}
            </button>
            <button type="button" className="btn btn-sm btn-danger" onClick={() => void clear()}>
              {t('tasksView.butler.clearHistory')}
            </button>
          </div>
          {history.length === 0 ? (
            <div className="muted">{t('tasksView.butler.noRuns')}</div>
          ) : (
            <table className="butler-table">
              <thead>
                <tr>
                  <th>{t('tasksView.butler.colNo')}</th>
                  <th>{t('tasksView.butler.colTime')}</th>
                  <th>{t('tasksView.butler.colStatus')}</th>
                  <th>{t('tasksView.butler.colDuration')}</th>
                  <th>{t('tasksView.butler.colSummary')}</th>
                  <th>{t('tasksView.butler.colActions')}</th>
                </tr>
              </thead>
              <tbody>
                {history.map((run) => (
                  <tr key={run.id}>
                    <td>{run.runNo !== undefined ? `#${run.runNo}` : '—'}</td>
                    <td>{shortTime(run.startTime)}</td>
                    <td>{execStatusText(t, run.status)}</td>
                    <td>{runDuration(run.duration)}</td>
                    <td>{runSummary(run)}</td>
                    <td>
                      <button
                        type="button"
                        className="btn btn-sm"
                        onClick={() =>
                          void tasksApi
                            .executionDetail(run.id)
                            .then(setTranscript)
                            .catch((e: unknown) => toast.error(errorText(e)))
                        }
                      >
                        {t('tasksView.detail.viewLogs')}
                      </button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </section>
      )}
      {staleDialog && (
        <Modal title={t('tasksView.butler.staleTitle')} onClose={() => setStaleDialog(false)} closeLabel={t('common.close')}>
          <p>{t('tasksView.butler.staleMessage')}</p>
          <div className="dialog-actions">
            <button type="button" className="btn" onClick={() => setStaleDialog(false)}>
              {t('common.cancel')}
            </button>
            <button
              type="button"
              className="btn btn-primary"
              onClick={() => {
                setStaleDialog(false);
                onManageAccounts();
              }}
            >
              {t('tasksView.butler.goAccounts')}
            </button>
          </div>
        </Modal>
      )}
      {transcript && (
        <TranscriptDialog
          initial={transcript}
          onClose={() => setTranscript(null)}
          onEnded={() => {
            load();
            loadHistory();
          }}
        />
      )}
    </div>
  );
}

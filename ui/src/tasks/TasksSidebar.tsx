import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { errorText } from '../native/bridge';
import { ListenerManager } from '../native/events';
import { useToast } from '../app/services';
import { TASK_LIST_EVENTS, tasksApi } from './tasksApi';
import { switchLosesEdits, taskEditState } from './taskEditState';
import { intervalText, isNoWorkspaceError, listedTasks, type Task } from './tasksModel';

export const NEW_TASK_ITEM = 'task-create';

/** Debounces a burst of calls into one call `delay` ms after the last. */
export function debounce(fn: () => void, delay: number): (() => void) & { cancel: () => void } {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const run = () => {
    if (timer) clearTimeout(timer);
    timer = setTimeout(fn, delay);
  };
  run.cancel = () => timer && clearTimeout(timer);
  return run;
}

export function taskBadges(t: (k: string, v?: Record<string, unknown>) => string, task: Task) {
  const badges: { text: string; tone: string }[] = [
    task.executionMode === 'ai_session' ? { text: t('tasksView.list.ai'), tone: 'success' } : { text: t('tasksView.list.python'), tone: 'default' },
  ];
  if (task.isScheduled) {
    const text =
      task.scheduleMode === 'interval' && task.intervalSeconds
        ? intervalText(t, task.intervalSeconds)
        : task.schedules.length > 0
          ? task.schedules.join(', ')
          : t('tasksView.list.scheduled');
    badges.push({ text, tone: 'warning' });
  } else {
    badges.push({ text: t('tasksView.list.instant'), tone: 'default' }, { text: t('tasksView.list.manualRun'), tone: 'default' });
  }
  if (task.executionMode === 'ai_session' && task.permissionMode === 'full_access') badges.push({ text: `⚠️ ${t('tasksView.list.fullAccess')}`, tone: 'danger' });
  return badges;
}

/** The TASKS list of the sidebar: the workspace's own tasks, reloaded on task events. */
export function TasksSidebar({ selected, onOpen, onCountChange }: { selected: string | null; onOpen: (id: string, label: string) => void; onCountChange?: (count: number) => void }) {
  const { t } = useTranslation();
  const toast = useToast();
  const [tasks, setTasks] = useState<Task[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const count = useRef(onCountChange);
  count.current = onCountChange;
  // Switching away from a task with unsaved edits asks first.
  const select = async (task: Task) => {
    const editing = taskEditState();
    if (switchLosesEdits(editing, task.id)) {
      const next = await tasksApi.detail(task.id).then((d) => d?.task.name, () => undefined);
      const answer = await toast.confirm({
        title: t('tasksView.detail.discardTitle'),
        message: t('tasksView.detail.discardMessage', { current: editing?.taskName || t('tasksView.detail.currentTask'), next: next || t('tasksView.detail.targetTask') }),
        confirmText: t('tasksView.detail.discardConfirm'),
        cancelText: t('tasksView.detail.discardCancel'),
        danger: true,
      });
      if (answer !== true && !(typeof answer === 'object' && answer.confirmed)) return;
    }
    onOpen(task.id, task.name);
  };
  const reload = useCallback(() => {
    tasksApi
      .list()
      .then((rows) => {
        const listed = listedTasks(rows);
        setTasks(listed);
        setError(null);
        count.current?.(listed.length);
      })
      .catch((e: unknown) => {
        const text = errorText(e);
        setTasks([]);
        count.current?.(0);
        setError(isNoWorkspaceError(text) ? null : text);
      })
      .finally(() => setLoading(false));
  }, []);
  useEffect(() => {
    reload();
    const later = debounce(reload, 300);
    const listeners = new ListenerManager();
    for (const name of TASK_LIST_EVENTS) void listeners.add(name, later);
    const onLocal = () => later();
    window.addEventListener('rudevezivi-tasks-changed', onLocal);
    return () => {
      later.cancel();
      listeners.dispose();
      window.removeEventListener('rudevezivi-tasks-changed', onLocal);
    };
  }, [reload]);

  if (loading && tasks.length === 0) return <div className="muted task-side-note">{t('tasksView.list.loading')}</div>;
  if (error) return <div className="task-error task-side-note">{t('tasksView.list.loadFailed', { error })}</div>;
  return (
    <div className="task-side">
      <button type="button" className="btn btn-sm task-add" data-testid="task-add" onClick={() => onOpen(NEW_TASK_ITEM, t('tasksView.list.add'))}>
        + {t('tasksView.list.add')}
      </button>
      {tasks.length === 0 ? (
        <div className="muted task-side-note">{t('tasksView.list.empty')}</div>
      ) : (
        <ul className="task-list" data-testid="task-list">
          {tasks.map((task) => {
            const failed = task.status === 'failed' || task.lastExecutionStatus === 'failure';
            return (
              <li key={task.id}>
                <button
                  type="button"
                  className={`task-row ${selected === task.id ? 'active' : ''}`}
                  data-testid="task-row"
                  data-task-id={task.id}
                  onClick={() => void select(task)}
                >
                  <span className="task-row-title">{task.name}</span>
                  <span className="task-row-meta">
                    {taskBadges(t, task).map((b) => (
                      <span key={b.text} className={`task-badge tone-${b.tone}`}>
                        {b.text}
                      </span>
                    ))}
                    {task.status === 'running' ? (
                      <span className="task-badge tone-success">{t('tasksView.list.running')}</span>
                    ) : failed ? (
                      <span className="task-badge tone-danger">{t('tasksView.list.failed')}</span>
                    ) : null}
                  </span>
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}

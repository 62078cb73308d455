import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useToast } from '../app/services';
import { requestAiSession } from '../lib/aiChat';
import { tasksApi } from './tasksApi';
import { listedTasks } from './tasksModel';
import { TaskDetail } from './TaskDetail';
import { TaskEditor } from './TaskEditor';
import { NEW_TASK_ITEM } from './TasksSidebar';
import './tasks.css';

/** The centre pane of the TASKS view: the editor for a new task, one task's detail, or a hint. */
export function TasksView({
  itemId,
  onOpen,
  onClose,
}: {
  itemId: string | null;
  onOpen: (id: string, label: string) => void;
  onClose: (id: string) => void;
}) {
  const { t } = useTranslation();
  const toast = useToast();
  const [hasTasks, setHasTasks] = useState(true);
  useEffect(() => {
    if (itemId) return;
    tasksApi
      .list()
      .then((rows) => setHasTasks(listedTasks(rows).length > 0))
      .catch(() => setHasTasks(false));
  }, [itemId]);
  const changed = () => window.dispatchEvent(new CustomEvent('rudevezivi-tasks-changed'));
  if (itemId === NEW_TASK_ITEM)
    return (
      <TaskEditor
        mode="create"
        onSaved={(id, name) => {
          changed();
          onClose(NEW_TASK_ITEM);
          onOpen(id, name ?? id);
        }}
        onCancel={() => onClose(NEW_TASK_ITEM)}
      />
    );
  if (itemId)
    return (
      <TaskDetail
        key={itemId}
        taskId={itemId}
        onDeleted={() => {
          changed();
          onClose(itemId);
        }}
      />
    );
  return (
    <div className="empty-state" data-testid="tasks-empty">
      <div className="empty-title">{t('tasksView.empty.detailTitle')}</div>
      <div className="empty-hint">{hasTasks ? t('tasksView.empty.detailHint') : t('tasksView.empty.noTasksHint')}</div>
      {!hasTasks && (
        <button type="button" className="btn btn-primary" onClick={() => requestAiSession(toast, t('tasksView.empty.guideMessage'))}>
          {t('tasksView.empty.createFirst')}
        </button>
      )}
    </div>
  );
}

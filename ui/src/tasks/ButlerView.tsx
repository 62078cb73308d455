import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { errorText } from '../native/bridge';
import { ButlerDetail } from './ButlerDetail';
import { ButlerForm } from './ButlerForm';
import type { ButlerAccounts } from './butlerModel';
import { tasksApi } from './tasksApi';
import { decodeButlerConfig, type ButlerConfig, type Task } from './tasksModel';
import { useButlerAccounts } from './useButlerAccounts';
import './tasks.css';

/** The plaza's item id of the butler creation tab. */
export const NEW_BUTLER_ITEM = 'tool-butler';

/** What the butler views ask of the tool plaza that hosts them. */
export interface ButlerHost {
  /** A butler was created: the host reloads its lists, closes the creation tab and selects it. */
  created: (taskId: string, name: string) => void;
  updated: () => void;
  deleted: (taskId: string) => void;
  backToPlaza: () => void;
  toAccounts: () => void;
}

/** The tool plaza's butler pane: the creation form, one butler's detail, or a plaza task of unknown kind. */
export function ButlerView({ itemId, toolType, host }: { itemId: string; toolType?: string; host: ButlerHost }) {
  const accounts = useButlerAccounts();
  if (itemId === NEW_BUTLER_ITEM)
    return (
      <ButlerForm
        accounts={accounts}
        onManageAccounts={host.toAccounts}
        onBack={host.backToPlaza}
        onSaved={(id, name) => {
          window.dispatchEvent(new CustomEvent('rudevezivi-tasks-changed'));
          host.created(id, name);
        }}
      />
    );
  if (toolType === 'butler')
    return (
      <ButlerDetail
        key={itemId}
        taskId={itemId}
        accounts={accounts}
        onManageAccounts={host.toAccounts}
        onUpdated={host.updated}
        onDeleted={() => host.deleted(itemId)}
      />
    );
  return <GenericPlazaTask key={itemId} taskId={itemId} accounts={accounts} host={host} />;
}

/** A plaza task of no known tool type: editable as a butler when its description carries a butler configuration. */
function GenericPlazaTask({ taskId, accounts, host }: { taskId: string; accounts: ButlerAccounts; host: ButlerHost }) {
  const { t } = useTranslation();
  const [state, setState] = useState<{ task: Task | null; config: ButlerConfig | null } | { error: string } | null>(null);
  useEffect(() => {
    let live = true;
    tasksApi.detail(taskId).then(
      (detail) => live && setState({ task: detail?.task ?? null, config: detail?.task ? decodeButlerConfig(detail.task.description) : null }),
      (e: unknown) => live && setState({ error: errorText(e) || t('tasksView.butler.loadTaskFailed') }),
    );
    return () => {
      live = false;
    };
  }, [taskId, t]);
  if (state === null) return <div className="task-detail-state muted">{t('tasksView.butler.loading')}</div>;
  if ('error' in state) return <div className="task-detail-state task-error">{state.error}</div>;
  if (!state.task) return <div className="task-detail-state muted">{t('tasksView.butler.taskMissing')}</div>;
  if (!state.config) return <div className="task-detail-state muted">{t('tasksView.butler.unknownType')}</div>;
  return (
    <ButlerForm
      editTaskId={state.task.id}
      initial={{ name: state.task.name, config: state.config }}
      accounts={accounts}
      onManageAccounts={host.toAccounts}
      onBack={host.backToPlaza}
      onSaved={host.updated}
    />
  );
}

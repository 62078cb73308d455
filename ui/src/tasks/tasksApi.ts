import { invoke } from '../native/bridge';
import { toExecution, toStatistics, toTask, type Execution, type Statistics, type Task } from './tasksModel';

type Raw = Record<string, any>;

export interface TaskDetail {
  task: Task;
  statistics: Statistics;
  history: Execution[];
}
export interface ExecutionDetail {
  execution: Execution;
  session: { id: string; messages: Raw[] } | null;
}

/** The task commands of the native side, with their results in the view's shapes. */
export const tasksApi = {
  async list(): Promise<Task[]> {
    const rows = await invoke<Raw[]>('get_tasks');
    return (rows ?? []).map(toTask);
  },
  async detail(taskId: string): Promise<TaskDetail | null> {
    const raw = await invoke<Raw | null>('get_task_detail', { taskId });
    if (!raw || !raw.task) return null;
    return {
      task: toTask(raw.task),
      statistics: toStatistics(raw.statistics),
      history: (raw.history ?? []).map(toExecution),
    };
  },
  async execute(taskId: string): Promise<Execution> {
    return toExecution(await invoke<Raw>('execute_task', { taskId }));
  },
  pause: (taskId: string) => invoke<null>('pause_task', { taskId }),
  resume: (taskId: string) => invoke<null>('resume_task', { taskId }),
  remove: (taskId: string) => invoke<null>('delete_task', { taskId }),
  async executionDetail(executionId: string): Promise<ExecutionDetail> {
    const raw = await invoke<Raw>('get_execution_detail', { executionId });
    return {
      execution: toExecution(raw.execution ?? {}),
      session: raw.session ? { id: String(raw.session.id ?? ''), messages: raw.session.messages ?? [] } : null,
    };
  },
  deleteExecution: (executionId: string) => invoke<null>('delete_task_execution', { executionId }),
  cancelScript: (executionId: string) => invoke<null>('cancel_task_execution', { executionId }),
  cancelAi: (executionId: string) => invoke<null>('cancel_task_ai_execution', { executionId }),
  invalidateStorage: () => invoke<null>('invalidate_storage_snapshot'),
  async history(taskId: string, limit: number): Promise<Execution[]> {
    return ((await invoke<Raw[]>('get_execution_history', { taskId, limit })) ?? []).map(toExecution);
  },
  clearHistory: (taskId: string) => invoke<null>('clear_task_execution_history', { taskId }),
  async create(config: Record<string, unknown>): Promise<Task> {
    return toTask(await invoke<Raw>('create_task', { config }));
  },
  update: (taskId: string, config: Record<string, unknown>) => invoke<null>('update_task', { taskId, config }),
};

export const TASK_LIST_EVENTS = ['task-created', 'task-updated', 'task-deleted', 'task-paused', 'task-resumed', 'task-executed', 'workspace-changed'];
export const TASK_DETAIL_EVENTS = ['task-executed', 'task-updated', 'task-paused', 'task-resumed', 'task-deleted'];

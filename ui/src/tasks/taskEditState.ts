// The open task's edit state, as the task screen reports it, so that switching to another task can
// ask first while an edit has unsaved changes.

export interface TaskEditState {
  taskId: string;
  taskName: string;
  isEditing: boolean;
  hasUnsavedChanges: boolean;
}

export const TASK_EDIT_STATE_EVENT = 'rudevezivi-task-edit-state';
let current: TaskEditState | null = null;

/** Records the task screen's edit state (null when no task screen is open) and announces it on the page. */
export function reportTaskEditState(next: TaskEditState | null): void {
  current = next;
  window.dispatchEvent(new CustomEvent(TASK_EDIT_STATE_EVENT, { detail: next }));
}

export const taskEditState = (): TaskEditState | null => current;

/** Whether opening `nextTaskId` would drop unsaved edits of another task. */
export function switchLosesEdits(state: TaskEditState | null, nextTaskId: string): boolean {
  return !!state && state.isEditing && state.hasUnsavedChanges && state.taskId !== nextTaskId;
}

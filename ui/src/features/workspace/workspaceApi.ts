import { invoke } from '../../native/bridge';
import { ListenerManager } from '../../native/events';
import type { WorkspaceEntry, WorkspaceFileContent, WorkspaceFolderSummary } from './workspaceModel';

// The workspace-file commands of the native side. Argument keys are lower camel case.
export const workspaceApi = {
  list: (path: string, showHiddenFiles: boolean) =>
    invoke<WorkspaceEntry[]>('list_workspace_directory', { path, showHiddenFiles }),
  read: (path: string) => invoke<WorkspaceFileContent>('read_workspace_file', { path }),
  summary: (path: string, showHiddenFiles: boolean) =>
    invoke<WorkspaceFolderSummary>('get_workspace_folder_summary', { path, showHiddenFiles }),
  createFile: (parentPath: string, name: string) => invoke<WorkspaceEntry>('create_workspace_file', { parentPath, name }),
  createFolder: (parentPath: string, name: string) => invoke<WorkspaceEntry>('create_workspace_folder', { parentPath, name }),
  rename: (path: string, newName: string) => invoke<WorkspaceEntry>('rename_workspace_entry', { path, newName }),
  remove: (path: string) => invoke<null>('delete_workspace_entry', { path }),
  move: (sourcePath: string, targetParentPath: string) =>
    invoke<WorkspaceEntry>('move_workspace_entry', { sourcePath, targetParentPath }),
  moveMany: (sourcePaths: string[], targetParentPath: string) =>
    invoke<{ source_path: string; entry: WorkspaceEntry }[]>('move_workspace_entries', { sourcePaths, targetParentPath }),
  reveal: (path: string) => invoke<null>('reveal_workspace_entry_in_file_manager', { path }),
  startWatcher: (path: string) => invoke<null>('start_workspace_watcher', { path }),
  stopWatcher: () => invoke<null>('stop_workspace_watcher'),
  /** Calls `changed` on every "workspace-fs-changed" of `root`; returns the stop function. */
  onFsChanged: (root: string, changed: () => void) => {
    const listeners = new ListenerManager();
    void listeners.add<{ workspacePath?: string }>('workspace-fs-changed', (payload) => {
      if (payload?.workspacePath === root) changed();
    });
    return () => listeners.dispose();
  },
  showHiddenFiles: async () => {
    try {
      const prefs = await invoke<{ show_hidden_files?: boolean }>('get_preferences');
      return !!prefs?.show_hidden_files;
    } catch {
      return false;
    }
  },
};

// Which entry the detail pane shows; the explorer sets it, the pane follows it.
type Listener = () => void;
let detailPath: string | null = null;
const listeners = new Set<Listener>();

export const detailStore = {
  get: () => detailPath,
  set(path: string | null) {
    if (path === detailPath) return;
    detailPath = path;
    listeners.forEach((l) => l());
  },
  subscribe(listener: Listener) {
    listeners.add(listener);
    return () => listeners.delete(listener);
  },
};

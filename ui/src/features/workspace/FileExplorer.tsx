import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useToast } from '../../app/services';
import { Icon } from '../../frame/icons';
import { errorText } from '../../native/bridge';
import { ListenerManager } from '../../native/events';
import { detailStore, workspaceApi } from './workspaceApi';
import {
  checkName,
  clickSelection,
  debouncer,
  flattenRows,
  nearestExisting,
  outermostPaths,
  parentOf,
  relativePath,
  rootDisplayName,
  type EntryMap,
  type NameProblem,
  type Selection,
  type TreeRow,
} from './workspaceModel';
import { useWorkspaceTexts, type TextKey } from './workspaceTexts';
import './workspace.css';

const NAME_PROBLEM_TEXT: Record<NameProblem, TextKey> = {
  empty: 'nameEmpty',
  dots: 'nameDots',
  slash: 'nameSlash',
  tooLong: 'nameTooLong',
  duplicate: 'nameDuplicate',
};

interface InlineEdit {
  mode: 'create-file' | 'create-folder' | 'rename';
  target: string; // parent folder (create) or the entry (rename)
  value: string;
  pending: boolean;
  error: string | null;
}

/** The workspace tree of the side panel: browse, select, create, rename, delete, watch. */
export function FileExplorer({ workspace }: { workspace: string }) {
  const w = useWorkspaceTexts();
  const toast = useToast();
  const [entries, setEntries] = useState<EntryMap>({});
  const [expanded, setExpanded] = useState<Record<string, boolean>>({ [workspace]: true });
  const [selection, setSelection] = useState<Selection>({ primary: workspace, selected: [workspace], anchor: null });
  const [edit, setEdit] = useState<InlineEdit | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [refreshing, setRefreshing] = useState(false);
  const state = useRef({ entries, expanded, selection });
  state.current = { entries, expanded, selection };
  const refreshRunning = useRef(false);
  const refreshPending = useRef(false);

  const listFolder = useCallback(async (path: string) => workspaceApi.list(path, await workspaceApi.showHiddenFiles()), []);

  // Lists the root and every folder listed before; keeps expanded folders that still exist.
  const refresh = useCallback(
    async (preserve?: string) => {
      if (refreshRunning.current) {
        refreshPending.current = true;
        return;
      }
      refreshRunning.current = true;
      setRefreshing(true);
      try {
        do {
          refreshPending.current = false;
          const known = new Set([workspace, ...Object.keys(state.current.entries)]);
          const next: EntryMap = {};
          const queue = [workspace];
          while (queue.length) {
            const folder = queue.shift()!;
            next[folder] = await listFolder(folder);
            for (const child of next[folder])
              if (child.kind === 'directory' && known.has(child.path)) queue.push(child.path);
          }
          const exists = (p: string) => p === workspace || Object.values(next).some((list) => list.some((e) => e.path === p));
          setEntries(next);
          setExpanded((old) => {
            const kept: Record<string, boolean> = { [workspace]: true };
            for (const [p, open] of Object.entries(old)) if (open && exists(p)) kept[p] = true;
            return kept;
          });
          const current = state.current.selection;
          const primary = nearestExisting(preserve ?? current.primary, workspace, exists);
          const selected = outermostPaths(current.selected.filter(exists));
          setSelection({
            primary,
            selected: selected.includes(primary) ? selected : [primary],
            anchor: current.anchor && exists(current.anchor) ? current.anchor : null,
          });
          if (!exists(detailStore.get() ?? workspace)) detailStore.set(primary);
        } while (refreshPending.current);
        setError(null);
      } finally {
        refreshRunning.current = false;
        setRefreshing(false);
      }
    },
    [workspace, listFolder],
  );

  // A new root: reset everything, list it and watch it.
  useEffect(() => {
    let alive = true;
    setEntries({});
    setExpanded({ [workspace]: true });
    setSelection({ primary: workspace, selected: [workspace], anchor: null });
    setEdit(null);
    setError(null);
    detailStore.set(workspace);
    listFolder(workspace)
      .then((list) => alive && setEntries({ [workspace]: list }))
      .catch((e) => alive && setError(errorText(e) || w('loadFailed')));

    const changed = debouncer(() => {
      refresh().catch((e) => setError(errorText(e) || w('refreshFailed')));
    }, 200);
    const listeners = new ListenerManager();
    void listeners.add<{ workspacePath?: string }>('workspace-fs-changed', (payload) => {
      if (payload?.workspacePath === workspace) changed.poke();
    });
    const onRefreshRequested = () => changed.poke();
    window.addEventListener('app-refresh-workspace-requested', onRefreshRequested);
    void workspaceApi
      .stopWatcher()
      .catch(() => null)
      .then(() => (alive ? workspaceApi.startWatcher(workspace) : null))
      .catch(() => null);
    return () => {
      alive = false;
      changed.cancel();
      listeners.dispose();
      window.removeEventListener('app-refresh-workspace-requested', onRefreshRequested);
      void workspaceApi.stopWatcher().catch(() => null);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [workspace]);

  useEffect(() => {
    if (!menu) return;
    const close = () => setMenu(null);
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && close();
    window.addEventListener('mousedown', close);
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('mousedown', close);
      window.removeEventListener('keydown', onKey);
    };
  }, [menu]);

  const rows = useMemo(() => flattenRows(workspace, entries, expanded), [workspace, entries, expanded]);
  const visible = useMemo(() => [workspace, ...rows.map((r) => r.id)], [workspace, rows]);
  const rowOf = (path: string) => rows.find((r) => r.id === path);
  const siblingsOf = (parent: string, except?: string) =>
    (entries[parent] ?? []).filter((e) => e.path !== except).map((e) => e.name);

  const toggleFolder = async (path: string) => {
    if (expanded[path]) {
      setExpanded((old) => ({ ...old, [path]: false }));
      return;
    }
    try {
      if (!entries[path]) {
        const list = await listFolder(path);
        setEntries((old) => ({ ...old, [path]: list }));
      }
      setExpanded((old) => ({ ...old, [path]: true }));
    } catch (e) {
      toast.error(errorText(e) || w('expandFailed'));
    }
  };

  const onRowClick = (row: TreeRow | null, e: React.MouseEvent) => {
    const path = row ? row.id : workspace;
    setSelection((current) => clickSelection(current, path, visible, { shift: e.shiftKey, toggle: e.metaKey || e.ctrlKey }));
    if (!e.shiftKey && !e.metaKey && !e.ctrlKey) detailStore.set(path);
    if (row?.kind === 'directory' && !e.shiftKey && !e.metaKey && !e.ctrlKey) void toggleFolder(path);
  };

  const targets = () => {
    const chosen = selection.selected.length ? selection.selected : [selection.primary];
    return visible.filter((p) => chosen.includes(p));
  };

  const startCreate = async (kind: 'file' | 'folder') => {
    const primary = selection.primary;
    const row = rowOf(primary);
    const parent = row ? (row.kind === 'directory' ? primary : parentOf(primary)) : workspace;
    if (parent !== workspace && !expanded[parent]) await toggleFolder(parent);
    setEdit({ mode: kind === 'file' ? 'create-file' : 'create-folder', target: parent, value: '', pending: false, error: null });
  };

  const startRename = () => {
    const path = selection.primary;
    const row = rowOf(path);
    if (!row || path === workspace) return;
    setEdit({ mode: 'rename', target: path, value: row.label, pending: false, error: null });
  };

  const submitEdit = async () => {
    if (!edit || edit.pending) return;
    const renaming = edit.mode === 'rename';
    const parent = renaming ? parentOf(edit.target) : edit.target;
    const name = edit.value.trim();
    if (renaming && name === rowOf(edit.target)?.label) {
      setEdit(null);
      return;
    }
    const problem = checkName(edit.value, siblingsOf(parent, renaming ? edit.target : undefined));
    if (problem) {
      setEdit({ ...edit, error: w(NAME_PROBLEM_TEXT[problem]) });
      return;
    }
    setEdit({ ...edit, pending: true, error: null });
    try {
      const entry =
        edit.mode === 'create-file'
          ? await workspaceApi.createFile(parent, name)
          : edit.mode === 'create-folder'
            ? await workspaceApi.createFolder(parent, name)
            : await workspaceApi.rename(edit.target, name);
      setEdit(null);
      setSelection({ primary: entry.path, selected: [entry.path], anchor: entry.path });
      await refresh(entry.path);
      detailStore.set(entry.path);
      toast.success(w(edit.mode === 'create-file' ? 'fileCreated' : edit.mode === 'create-folder' ? 'folderCreated' : 'renamed'));
    } catch (e) {
      const fallback = edit.mode === 'create-file' ? 'createFileFailed' : edit.mode === 'create-folder' ? 'createFolderFailed' : 'renameFailed';
      setEdit({ ...edit, pending: false, error: errorText(e) || w(fallback) });
    }
  };

  const deleteSelected = async () => {
    const paths = outermostPaths(targets().filter((p) => p !== workspace));
    if (!paths.length) {
      toast.warning(w('selectToDelete'));
      return;
    }
    const first = rowOf(paths[0]);
    const label =
      paths.length > 1
        ? w('itemsCount', { count: paths.length })
        : first?.kind === 'directory'
          ? w('folderAndContents', { name: first.label })
          : `"${first?.label ?? paths[0]}"`;
    const answer = await toast.confirm({
      title: w('confirmDelete'),
      message: w('deleteMessage', { name: label }),
      confirmText: w('confirmDelete'),
      danger: true,
    });
    if (!(answer === true || (typeof answer === 'object' && answer.confirmed))) return;
    try {
      for (const path of paths) await workspaceApi.remove(path);
      await refresh(parentOf(paths[0]));
      toast.success(w('deleted'));
    } catch (e) {
      toast.error(errorText(e) || w('deleteFailed'));
      await refresh().catch(() => null);
    }
  };

  const copy = async (relative: boolean) => {
    const text = targets()
      .filter((p) => p !== workspace)
      .map((p) => (relative ? relativePath(workspace, p) : p))
      .join('\n');
    try {
      await navigator.clipboard.writeText(text);
      toast.success(w('pathCopied'));
    } catch {
      toast.error(w('copyFailed'));
    }
  };

  const reveal = async () => {
    try {
      for (const path of targets().filter((p) => p !== workspace)) await workspaceApi.reveal(path);
      toast.success(w('revealed'));
    } catch (e) {
      toast.error(errorText(e) || w('revealFailed'));
    }
  };

  const editRow = (depth: number) =>
    edit && (
      <div className="ws-edit" style={{ paddingLeft: 8 + depth * 14 }}>
        <input
          className="input ws-edit-input"
          autoFocus
          aria-label={edit.mode === 'rename' ? w('enterNewName') : edit.mode === 'create-file' ? w('enterFileName') : w('enterFolderName')}
          placeholder={edit.mode === 'rename' ? w('enterNewName') : edit.mode === 'create-file' ? w('enterFileName') : w('enterFolderName')}
          value={edit.value}
          disabled={edit.pending}
          onChange={(e) => setEdit({ ...edit, value: e.target.value, error: null })}
          onKeyDown={(e) => {
            if (e.nativeEvent.isComposing) return;
            if (e.key === 'Enter') void submitEdit();
            if (e.key === 'Escape') setEdit(null);
          }}
        />
        <button className="btn btn-sm btn-primary" disabled={edit.pending} onClick={() => void submitEdit()}>
          {edit.mode === 'rename' ? (edit.pending ? w('saving') : w('save')) : edit.pending ? w('creating') : w('create')}
        </button>
        {edit.error && <div className="ws-edit-error" role="alert">{edit.error}</div>}
      </div>
    );

  const isSelected = (path: string) => selection.selected.includes(path);
  const rowIcon = (row: TreeRow) =>
    row.icon === 'folder' ? <Icon.folder size={14} /> : <Icon.file size={14} />;

  const renderRows = () => {
    const out: React.ReactNode[] = [];
    if (edit && edit.mode !== 'rename' && edit.target === workspace) out.push(<div key="edit-root">{editRow(0)}</div>);
    rows.forEach((row) => {
      if (edit?.mode === 'rename' && edit.target === row.id) {
        out.push(<div key={row.id}>{editRow(row.depth)}</div>);
        return;
      }
      out.push(
        <div
          key={row.id}
          role="treeitem"
          aria-selected={isSelected(row.id)}
          aria-expanded={row.kind === 'directory' ? row.expanded : undefined}
          data-path={row.id}
          className={`ws-row ${isSelected(row.id) ? 'selected' : ''} ${row.id === selection.primary ? 'primary' : ''}`}
          style={{ paddingLeft: 8 + row.depth * 14 }}
          onClick={(e) => onRowClick(row, e)}
          onContextMenu={(e) => {
            e.preventDefault();
            if (!isSelected(row.id)) setSelection({ primary: row.id, selected: [row.id], anchor: row.id });
            else setSelection((s) => ({ ...s, primary: row.id }));
            setMenu({ x: Math.min(e.clientX, window.innerWidth - 200), y: Math.min(e.clientY, window.innerHeight - 220) });
          }}
        >
          <span className="ws-caret">{row.isBranch ? (row.expanded ? '▾' : '▸') : ''}</span>
          <span className={`ws-icon ws-icon-${row.icon}`}>{rowIcon(row)}</span>
          <span className="ws-label">{row.label}</span>
        </div>,
      );
      if (edit && edit.mode !== 'rename' && edit.target === row.id && row.expanded) out.push(<div key={`edit-${row.id}`}>{editRow(row.depth + 1)}</div>);
    });
    return out;
  };

  return (
    <div className="ws-explorer" data-testid="workspace-explorer">
      <div className="ws-toolbar">
        <button className="icon-btn" title={w('newFile')} aria-label={w('newFile')} onClick={() => void startCreate('file')}>
          <Icon.file size={15} />
        </button>
        <button className="icon-btn" title={w('newFolder')} aria-label={w('newFolder')} onClick={() => void startCreate('folder')}>
          <Icon.folder size={15} />
        </button>
        <button
          className="icon-btn"
          title={w('refresh')}
          aria-label={w('refresh')}
          onClick={() =>
            refresh()
              .then(() => toast.success(w('refreshed')))
              .catch((e) => toast.error(errorText(e) || w('refreshFailed')))
          }
        >
          <Icon.refresh size={15} />
        </button>
      </div>
      <div
        role="tree"
        className={`ws-tree ${refreshing ? 'refreshing' : ''}`}
        onClick={(e) => e.target === e.currentTarget && onRowClick(null, e)}
      >
        <div
          className={`ws-row ws-root ${isSelected(workspace) ? 'selected' : ''}`}
          role="treeitem"
          aria-selected={isSelected(workspace)}
          data-path={workspace}
          onClick={(e) => onRowClick(null, e)}
        >
          <span className="ws-icon ws-icon-folder">
            <Icon.folder size={14} />
          </span>
          <span className="ws-label">{rootDisplayName(workspace)}</span>
        </div>
        {renderRows()}
        {rows.length === 0 && !edit && !error && <div className="muted ws-empty">{w('empty')}</div>}
        {refreshing && <div className="muted ws-status">{w('refreshing')}</div>}
        {error && (
          <div className="ws-error" role="alert">
            {error}
          </div>
        )}
      </div>
      {menu && (
        <div className="context-menu" style={{ left: Math.max(12, menu.x), top: Math.max(12, menu.y) }} onMouseDown={(e) => e.stopPropagation()}>
          {targets().length <= 1 && (
            <>
              <button onClick={() => (setMenu(null), startRename())}>{w('rename')}</button>
              <div className="menu-divider" />
            </>
          )}
          <button onClick={() => (setMenu(null), void reveal())}>{w('reveal')}</button>
          <div className="menu-divider" />
          <button onClick={() => (setMenu(null), void copy(false))}>{w('copyPath')}</button>
          <button onClick={() => (setMenu(null), void copy(true))}>{w('copyRelativePath')}</button>
          <div className="menu-divider" />
          <button onClick={() => (setMenu(null), void deleteSelected())}>{w('delete')}</button>
        </div>
      )}
    </div>
  );
}

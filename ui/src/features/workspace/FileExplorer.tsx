import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Modal } from '../../app/Modal';
import { useBlockingOverlay, useToast } from '../../app/services';
import { Icon } from '../../frame/icons';
import { userError } from '../../lib/userError';
import { detailStore, workspaceApi } from './workspaceApi';
import {
  canDrop,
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
  type FileKind,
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

export function FileIcon({ kind, size = 14 }: { kind: FileKind; size?: number }) {
  switch (kind) {
    case 'folder':
      return <Icon.folder size={size} />;
    case 'image':
      return <Icon.fileImage size={size} />;
    case 'video':
      return <Icon.fileVideo size={size} />;
    case 'audio':
      return <Icon.fileAudio size={size} />;
    case 'pdf':
      return <Icon.filePdf size={size} />;
    case 'markdown':
      return <Icon.fileMarkdown size={size} />;
    case 'text':
      return <Icon.fileCode size={size} />;
    default:
      return <Icon.fileText size={size} />;
  }
}

interface InlineEdit {
  mode: 'create-file' | 'create-folder' | 'rename';
  target: string; // parent folder (create) or the entry (rename)
  value: string;
  pending: boolean;
  error: string | null;
}

interface DeleteDialog {
  paths: string[];
  label: string;
  pending: boolean;
  error: string | null;
}

export interface ExplorerCallbacks {
  /** A file was opened (click, Enter): the layout shows it in a tab. */
  onOpenFile?: (path: string, label: string, kind: FileKind) => void;
  /** Entries moved or renamed: open tabs follow them. */
  onPathsMoved?: (moves: [from: string, to: string][]) => void;
  /** Entries deleted: their tabs close. */
  onDeleted?: (paths: string[]) => void;
}

const DRAG_TYPE = 'application/x-rudevezivi-paths';

/** The workspace tree of the side panel: browse, select, open, create, rename, move, delete, watch. */
export function FileExplorer({ workspace, onOpenFile, onPathsMoved, onDeleted }: { workspace: string } & ExplorerCallbacks) {
  const w = useWorkspaceTexts();
  const toast = useToast();
  const overlay = useBlockingOverlay();
  const [entries, setEntries] = useState<EntryMap>({});
  const [expanded, setExpanded] = useState<Record<string, boolean>>({ [workspace]: true });
  const [selection, setSelection] = useState<Selection>({ primary: workspace, selected: [workspace], anchor: null });
  const [edit, setEdit] = useState<InlineEdit | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [refreshing, setRefreshing] = useState(false);
  const [deleting, setDeleting] = useState<DeleteDialog | null>(null);
  const [dropTarget, setDropTarget] = useState<string | null>(null);
  const state = useRef({ entries, expanded, selection });
  state.current = { entries, expanded, selection };
  const refreshRunning = useRef(false);
  const refreshPending = useRef(false);
  const tree = useRef<HTMLDivElement>(null);
  const dragged = useRef<string[] | null>(null);
  const hover = useRef<{ path: string; x: number; y: number; timer: number } | null>(null);
  const focusPrimary = useRef(false);

  const listFolder = useCallback(async (path: string) => workspaceApi.list(path, await workspaceApi.showHiddenFiles()), []);

  // Lists the root and every folder listed before; keeps expanded folders that still exist.
  const refresh = useCallback(
    async (preserve?: string, expand: string[] = []) => {
      if (refreshRunning.current) {
        refreshPending.current = true;
        return;
      }
      refreshRunning.current = true;
      setRefreshing(true);
      try {
        do {
          refreshPending.current = false;
          const known = new Set([workspace, ...Object.keys(state.current.entries), ...expand]);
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
            for (const p of expand) if (exists(p)) kept[p] = true;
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
      .catch((e) => alive && setError(userError(e, w('loadFailed'))));

    const changed = debouncer(() => {
      refresh().catch((e) => setError(userError(e, w('refreshFailed'))));
    }, 200);
    const stopListening = workspaceApi.onFsChanged(workspace, () => changed.poke());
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
      stopListening();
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
  const labelOf = (path: string) => (path === workspace ? rootDisplayName(workspace) : (rowOf(path)?.label ?? rootDisplayName(path)));
  const siblingsOf = (parent: string, except?: string) =>
    (entries[parent] ?? []).filter((e) => e.path !== except).map((e) => e.name);

  // Keyboard moves keep the focus on the primary row.
  useEffect(() => {
    if (!focusPrimary.current) return;
    focusPrimary.current = false;
    tree.current?.querySelector<HTMLElement>(`[data-path="${CSS.escape(selection.primary)}"]`)?.focus();
  }, [selection.primary, rows]);

  const toggleFolder = async (path: string, open?: boolean) => {
    if (expanded[path] && open !== true) {
      setExpanded((old) => ({ ...old, [path]: false }));
      return;
    }
    if (expanded[path]) return;
    try {
      if (!entries[path]) {
        const list = await listFolder(path);
        setEntries((old) => ({ ...old, [path]: list }));
      }
      setExpanded((old) => ({ ...old, [path]: true }));
    } catch (e) {
      toast.error(userError(e, w('expandFailed')));
    }
  };

  const activate = (path: string) => {
    const row = rowOf(path);
    detailStore.set(path);
    if (row?.kind === 'file') onOpenFile?.(path, row.label, row.icon);
    else if (row?.kind === 'directory') void toggleFolder(path);
  };

  const onRowClick = (row: TreeRow | null, e: React.MouseEvent) => {
    const path = row ? row.id : workspace;
    setSelection((current) => clickSelection(current, path, visible, { shift: e.shiftKey, toggle: e.metaKey || e.ctrlKey }));
    if (!e.shiftKey && !e.metaKey && !e.ctrlKey) {
      if (row) activate(path);
      else detailStore.set(path);
    }
  };

  // The focused row is the one the keys act on.
  const onRowFocus = (path: string) =>
    setSelection((current) => (current.primary === path ? current : current.selected.includes(path) ? { ...current, primary: path } : { primary: path, selected: [path], anchor: path }));

  const targets = () => {
    const chosen = selection.selected.length ? selection.selected : [selection.primary];
    return visible.filter((p) => chosen.includes(p));
  };

  const startCreate = async (kind: 'file' | 'folder') => {
    const primary = selection.primary;
    const row = rowOf(primary);
    const parent = row ? (row.kind === 'directory' ? primary : parentOf(primary)) : workspace;
    if (parent !== workspace && !expanded[parent]) await toggleFolder(parent, true);
    setEdit({ mode: kind === 'file' ? 'create-file' : 'create-folder', target: parent, value: '', pending: false, error: null });
  };

  const startRename = (path = selection.primary) => {
    const row = rowOf(path);
    if (!row || path === workspace) {
      toast.warning(w('selectToRename'));
      return;
    }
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
      if (renaming) onPathsMoved?.([[edit.target, entry.path]]);
      detailStore.set(entry.path);
      toast.success(w(edit.mode === 'create-file' ? 'fileCreated' : edit.mode === 'create-folder' ? 'folderCreated' : 'renamed'));
    } catch (e) {
      const fallback = edit.mode === 'create-file' ? 'createFileFailed' : edit.mode === 'create-folder' ? 'createFolderFailed' : 'renameFailed';
      setEdit({ ...edit, pending: false, error: userError(e, w(fallback)) });
    }
  };

  const askDelete = (chosen?: string[]) => {
    const paths = outermostPaths((chosen ?? targets()).filter((p) => p !== workspace));
    if (!paths.length) {
      toast.warning(w('selectToDelete'));
      return;
    }
    const first = rowOf(paths[0]);
    const label =
      paths.length > 1
        ? w(paths.some((p) => rowOf(p)?.kind === 'directory') ? 'itemsWithFolders' : 'itemsCount', { count: paths.length })
        : first?.kind === 'directory'
          ? w('folderAndContents', { name: first.label })
          : `"${first?.label ?? paths[0]}"`;
    setDeleting({ paths, label, pending: false, error: null });
  };

  const confirmDelete = async () => {
    if (!deleting || deleting.pending) return;
    const { paths } = deleting;
    setDeleting({ ...deleting, pending: true, error: null });
    overlay.block(w('deleting'));
    const removed: string[] = [];
    try {
      for (const path of paths) {
        await workspaceApi.remove(path);
        removed.push(path);
      }
      await refresh(parentOf(paths[0]));
      setDeleting(null);
      toast.success(w(paths.length > 1 ? 'itemsDeleted' : 'deleted'));
    } catch (e) {
      setDeleting({ ...deleting, pending: false, error: userError(e, w('deleteFailed')) });
      await refresh().catch(() => null);
    } finally {
      overlay.unblock();
      if (removed.length) onDeleted?.(removed);
    }
  };

  const copy = async (relative: boolean) => {
    const paths = targets().filter((p) => p !== workspace);
    const text = paths.map((p) => (relative ? relativePath(workspace, p) : p)).join('\n');
    if (!navigator.clipboard?.writeText) {
      toast.error(w('noClipboard'));
      return;
    }
    try {
      await navigator.clipboard.writeText(text);
      const many = paths.length > 1;
      toast.success(w(relative ? (many ? 'relativesCopied' : 'relativeCopied') : many ? 'pathsCopied' : 'pathCopied'));
    } catch {
      toast.error(w(relative ? 'relativeCopyFailed' : 'copyFailed'));
    }
  };

  const reveal = async () => {
    const paths = targets().filter((p) => p !== workspace);
    if (!paths.length) {
      toast.warning(w('selectToReveal'));
      return;
    }
    try {
      for (const path of paths) await workspaceApi.reveal(path);
      toast.success(w(paths.length > 1 ? 'revealedMany' : 'revealed'));
    } catch (e) {
      toast.error(userError(e, w('revealFailed')));
    }
  };

  // The detail pane's "more" menu acts on its entry through the tree.
  const external = useRef<(action: string, path: string) => void>(() => {});
  external.current = (action, path) => {
    if (!rowOf(path)) return;
    setSelection({ primary: path, selected: [path], anchor: path });
    if (action === 'rename') startRename(path);
    else if (action === 'delete') askDelete([path]);
  };
  useEffect(() => {
    const onAction = (e: Event) => {
      const detail = (e as CustomEvent<{ action: string; path: string }>).detail;
      if (detail) external.current(detail.action, detail.path);
    };
    window.addEventListener('rudevezivi-explorer-action', onAction);
    return () => window.removeEventListener('rudevezivi-explorer-action', onAction);
  }, []);

  // ---- drag and drop ----
  const isFolder = (path: string) => path === workspace || rowOf(path)?.kind === 'directory';
  const childNames = (path: string) => (entries[path] ?? []).map((e) => e.name);
  const clearHover = () => {
    if (hover.current) window.clearTimeout(hover.current.timer);
    hover.current = null;
  };

  const onDragStart = (row: TreeRow, e: React.DragEvent) => {
    const paths = selection.selected.includes(row.id) ? outermostPaths(targets().filter((p) => p !== workspace)) : [row.id];
    dragged.current = paths;
    e.dataTransfer.effectAllowed = 'move';
    e.dataTransfer.setData(DRAG_TYPE, JSON.stringify(paths));
    const label = paths.length > 1 ? w('dragMore', { label: labelOf(paths[0]), count: paths.length - 1 }) : row.label;
    const ghost = document.createElement('div');
    ghost.className = 'ws-drag-ghost';
    ghost.textContent = label;
    document.body.appendChild(ghost);
    e.dataTransfer.setDragImage(ghost, 10, 10);
    window.setTimeout(() => ghost.remove(), 0);
  };

  const onDragOver = (target: string, e: React.DragEvent) => {
    const paths = dragged.current;
    if (!paths || !canDrop(paths, target, isFolder(target), childNames(target))) {
      if (dropTarget === target) setDropTarget(null);
      return;
    }
    e.preventDefault();
    e.dataTransfer.dropEffect = 'move';
    if (dropTarget !== target) setDropTarget(target);
    // Holding over a collapsed folder opens it; a move of more than 2 pixels restarts the wait.
    const row = rowOf(target);
    if (!row || !row.isBranch || row.expanded) return clearHover();
    const h = hover.current;
    if (h && h.path === target && Math.abs(h.x - e.clientX) <= 2 && Math.abs(h.y - e.clientY) <= 2) return;
    clearHover();
    hover.current = { path: target, x: e.clientX, y: e.clientY, timer: window.setTimeout(() => void toggleFolder(target, true), 700) };
  };

  const onDrop = async (target: string, e: React.DragEvent) => {
    e.preventDefault();
    clearHover();
    setDropTarget(null);
    const paths = dragged.current;
    dragged.current = null;
    if (!paths || !canDrop(paths, target, isFolder(target), childNames(target))) return;
    const answer = await toast.confirm({
      title: w(paths.length > 1 ? 'moveItems' : 'moveItem'),
      message:
        paths.length > 1
          ? w('moveManyMessage', { count: paths.length, target: labelOf(target) })
          : w('moveMessage', { source: labelOf(paths[0]), target: labelOf(target) }),
      confirmText: w('move'),
    });
    if (answer !== true) return;
    try {
      const moves: [string, string][] =
        paths.length === 1
          ? [[paths[0], (await workspaceApi.move(paths[0], target)).path]]
          : (await workspaceApi.moveMany(paths, target)).map((r) => [r.source_path, r.entry.path] as [string, string]);
      onPathsMoved?.(moves);
      const first = moves[0]?.[1] ?? target;
      setSelection({ primary: first, selected: moves.map((m) => m[1]), anchor: first });
      await refresh(first, [target]);
      tree.current?.querySelector(`[data-path="${CSS.escape(first)}"]`)?.scrollIntoView({ block: 'nearest' });
      toast.success(w(paths.length > 1 ? 'itemsMoved' : 'moved'));
    } catch (err) {
      toast.error(userError(err, w('moveFailed')));
      await refresh().catch(() => null);
    }
  };

  // ---- keyboard ----
  const onTreeKey = (e: React.KeyboardEvent) => {
    if (edit || (e.target as HTMLElement).closest('input')) return;
    const index = visible.indexOf(selection.primary);
    const move = (path: string | undefined) => {
      if (!path) return;
      e.preventDefault();
      focusPrimary.current = true;
      setSelection(e.shiftKey ? clickSelection(selection, path, visible, { shift: true }) : { primary: path, selected: [path], anchor: path });
    };
    const row = rowOf(selection.primary);
    switch (e.key) {
      case 'ArrowDown':
        return move(visible[Math.min(index + 1, visible.length - 1)]);
      case 'ArrowUp':
        return move(visible[Math.max(index - 1, 0)]);
      case 'Home':
        return move(visible[0]);
      case 'End':
        return move(visible[visible.length - 1]);
      case 'ArrowRight':
        if (row?.kind === 'directory' && !row.expanded) {
          e.preventDefault();
          void toggleFolder(row.id, true);
        } else if (row?.expanded || selection.primary === workspace) move(visible[index + 1]);
        return;
      case 'ArrowLeft':
        if (row?.kind === 'directory' && row.expanded) {
          e.preventDefault();
          void toggleFolder(row.id);
        } else if (row) move(parentOf(row.id) === workspace ? workspace : parentOf(row.id));
        return;
      case 'Enter':
        e.preventDefault();
        if (row) activate(row.id);
        else detailStore.set(workspace);
        return;
      case 'F2':
        e.preventDefault();
        return startRename();
      case 'Delete':
        e.preventDefault();
        return askDelete();
      case 'ContextMenu': {
        e.preventDefault();
        const rect = (document.activeElement as HTMLElement | null)?.getBoundingClientRect();
        setMenu(rect ? { x: rect.left + 24, y: rect.bottom } : { x: 100, y: 100 });
        return;
      }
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
            if (e.key === 'Escape') {
              e.stopPropagation();
              setEdit(null);
              focusPrimary.current = true;
            }
          }}
        />
        <button className="btn btn-sm btn-primary" disabled={edit.pending} onClick={() => void submitEdit()}>
          {edit.mode === 'rename' ? (edit.pending ? w('saving') : w('save')) : edit.pending ? w('creating') : w('create')}
        </button>
        {edit.error && <div className="ws-edit-error" role="alert">{edit.error}</div>}
      </div>
    );

  const isSelected = (path: string) => selection.selected.includes(path);

  const dropProps = (path: string) => ({
    onDragOver: (e: React.DragEvent) => onDragOver(path, e),
    onDragLeave: () => dropTarget === path && setDropTarget(null),
    onDrop: (e: React.DragEvent) => void onDrop(path, e),
  });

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
          aria-level={row.depth + 2}
          tabIndex={row.id === selection.primary ? 0 : -1}
          data-path={row.id}
          draggable={!edit}
          className={`ws-row ${isSelected(row.id) ? 'selected' : ''} ${row.id === selection.primary ? 'primary' : ''} ${dropTarget === row.id ? 'drop-target' : ''}`}
          style={{ paddingLeft: 8 + row.depth * 14 }}
          onClick={(e) => onRowClick(row, e)}
          onFocus={() => onRowFocus(row.id)}
          onDragStart={(e) => onDragStart(row, e)}
          onDragEnd={() => {
            dragged.current = null;
            clearHover();
            setDropTarget(null);
          }}
          {...(row.kind === 'directory' ? dropProps(row.id) : {})}
          onContextMenu={(e) => {
            e.preventDefault();
            if (!isSelected(row.id)) setSelection({ primary: row.id, selected: [row.id], anchor: row.id });
            else setSelection((s) => ({ ...s, primary: row.id }));
            setMenu({ x: Math.min(e.clientX, window.innerWidth - 212), y: Math.min(e.clientY, window.innerHeight - 232) });
          }}
        >
          <span className="ws-caret">{row.isBranch ? (row.expanded ? '▾' : '▸') : ''}</span>
          <span className={`ws-icon ws-icon-${row.icon}`}>
            <FileIcon kind={row.icon} />
          </span>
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
              .catch((e) => toast.error(userError(e, w('refreshFailed'))))
          }
        >
          <Icon.refresh size={15} />
        </button>
      </div>
      <div
        role="tree"
        aria-label={w('tree')}
        aria-multiselectable="true"
        ref={tree}
        className={`ws-tree ${refreshing ? 'refreshing' : ''}`}
        onKeyDown={onTreeKey}
        onClick={(e) => e.target === e.currentTarget && onRowClick(null, e)}
      >
        <div
          className={`ws-row ws-root ${isSelected(workspace) ? 'selected' : ''} ${selection.primary === workspace ? 'primary' : ''} ${dropTarget === workspace ? 'drop-target' : ''}`}
          role="treeitem"
          aria-level={1}
          aria-expanded
          aria-selected={isSelected(workspace)}
          tabIndex={selection.primary === workspace ? 0 : -1}
          data-path={workspace}
          onClick={(e) => onRowClick(null, e)}
          onFocus={() => onRowFocus(workspace)}
          {...dropProps(workspace)}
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
        <div className="context-menu" role="menu" style={{ left: Math.max(12, menu.x), top: Math.max(12, menu.y) }} onMouseDown={(e) => e.stopPropagation()}>
          {targets().length <= 1 && (
            <>
              <button role="menuitem" onClick={() => (setMenu(null), startRename())}>{w('rename')}</button>
              <div className="menu-divider" />
            </>
          )}
          <button role="menuitem" onClick={() => (setMenu(null), void reveal())}>{w('reveal')}</button>
          <div className="menu-divider" />
          <button role="menuitem" onClick={() => (setMenu(null), void copy(false))}>{w('copyPath')}</button>
          <button role="menuitem" onClick={() => (setMenu(null), void copy(true))}>{w('copyRelativePath')}</button>
          <div className="menu-divider" />
          <button role="menuitem" onClick={() => (setMenu(null), askDelete())}>{w('delete')}</button>
        </div>
      )}
      {deleting && (
        <Modal title={w('confirmDelete')} onClose={() => !deleting.pending && setDeleting(null)} closeDisabled={deleting.pending} closeLabel={w('close')} width={420} role="alertdialog">
          {deleting.error ? (
            <div className="notice notice-error" role="alert">
              {deleting.error}
            </div>
          ) : (
            <p className="dialog-message">{w('deleteMessage', { name: deleting.label })}</p>
          )}
          <div className="dialog-actions">
            <button className="btn" disabled={deleting.pending} onClick={() => setDeleting(null)}>
              {w('cancel')}
            </button>
            <button className="btn btn-danger" disabled={deleting.pending} onClick={() => void confirmDelete()}>
              {deleting.pending ? w('deleting') : w('confirmDelete')}
            </button>
          </div>
        </Modal>
      )}
    </div>
  );
}

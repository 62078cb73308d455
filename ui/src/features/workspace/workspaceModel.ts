// The file tree of the open workspace as plain data: rows, selection, names and paths. No React,
// no native calls, so every rule here is tested on its own.

export interface WorkspaceEntry {
  path: string;
  name: string;
  kind: 'directory' | 'file';
  extension: string | null;
  size: number | null;
  modified_at: string | null;
  has_children: boolean;
}

export interface WorkspaceFileContent {
  path: string;
  name: string;
  extension: string | null;
  content_type: 'text' | 'image' | 'video' | 'pdf' | 'audio' | 'unsupported';
  text_content: string | null;
  image_src: string | null;
  video_src: string | null;
  pdf_src: string | null;
  audio_src: string | null;
  size: number | null;
  modified_at: string | null;
}

export interface WorkspaceFolderSummary {
  path: string;
  name: string;
  item_count: number;
  folder_count: number;
  file_count: number;
}

export type EntryMap = Record<string, WorkspaceEntry[]>;

export interface TreeRow {
  id: string;
  label: string;
  depth: number;
  kind: 'directory' | 'file';
  expanded: boolean;
  isBranch: boolean;
  icon: FileKind;
  extension: string | null;
}

export type FileKind = 'folder' | 'image' | 'video' | 'audio' | 'pdf' | 'markdown' | 'text' | 'file';

const IMAGE_EXTENSIONS = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'svg']);
const VIDEO_EXTENSIONS = new Set(['mp4', 'm4v', 'webm', 'mov', 'ogv', 'mkv', 'avi']);
const AUDIO_EXTENSIONS = new Set(['mp3', 'wav', 'm4a', 'aac', 'flac', 'ogg', 'oga', 'opus']);
const TEXT_EXTENSIONS = new Set(['ts', 'tsx', 'js', 'jsx', 'json', 'css', 'scss', 'html', 'rs', 'toml', 'yml', 'yaml', 'txt']);

export function iconFor(entry: Pick<WorkspaceEntry, 'kind' | 'extension'>): FileKind {
  if (entry.kind === 'directory') return 'folder';
  const ext = (entry.extension ?? '').toLowerCase();
  if (IMAGE_EXTENSIONS.has(ext)) return 'image';
  if (VIDEO_EXTENSIONS.has(ext)) return 'video';
  if (AUDIO_EXTENSIONS.has(ext)) return 'audio';
  if (ext === 'pdf') return 'pdf';
  if (ext === 'md' || ext === 'markdown') return 'markdown';
  if (TEXT_EXTENSIONS.has(ext)) return 'text';
  return 'file';
}

/** The address the web view loads a workspace file from: the application's own origin. */
export function localFileUrl(path: string): string {
  return `/__local-file?path=${encodeURIComponent(path)}`;
}

/** Whether `paths` may be dropped into `target`: not into themselves, not onto a name already there. */
export function canDrop(paths: string[], target: string, targetIsFolder: boolean, targetChildren: string[]): boolean {
  if (!targetIsFolder || paths.length === 0) return false;
  if (paths.some((p) => isInside(target, p) || parentOf(p) === target)) return false;
  const names = new Set(targetChildren);
  return !paths.some((p) => names.has(p.slice(p.lastIndexOf('/') + 1)));
}

/** Depth-first rows below the root; children of an expanded folder follow it one level deeper. */
export function flattenRows(root: string, entries: EntryMap, expanded: Record<string, boolean>): TreeRow[] {
  const rows: TreeRow[] = [];
  const walk = (parent: string, depth: number) => {
    for (const entry of entries[parent] ?? []) {
      const isDir = entry.kind === 'directory';
      const open = isDir && !!expanded[entry.path];
      rows.push({
        id: entry.path,
        label: entry.name,
        depth,
        kind: entry.kind,
        expanded: open,
        isBranch: isDir && (entry.has_children || (entries[entry.path]?.length ?? 0) > 0),
        icon: iconFor(entry),
        extension: entry.extension,
      });
      if (open) walk(entry.path, depth + 1);
    }
  };
  walk(root, 0);
  return rows;
}

/** The last path segment after turning backslashes into slashes; "Workspace" without a root. */
export function rootDisplayName(root: string | null): string {
  if (!root) return 'Workspace';
  const parts = root.replace(/\\/g, '/').split('/').filter(Boolean);
  return parts[parts.length - 1] ?? root;
}

export type NameProblem = 'empty' | 'dots' | 'slash' | 'tooLong' | 'duplicate';

/** The first rule the trimmed name breaks, or null. `siblings` are the names already in the parent. */
export function checkName(value: string, siblings: string[]): NameProblem | null {
  const name = value.trim();
  if (!name) return 'empty';
  if (name === '.' || name === '..') return 'dots';
  if (name.includes('/') || name.includes('\\')) return 'slash';
  if ([...name].length > 255) return 'tooLong';
  if (siblings.includes(name)) return 'duplicate';
  return null;
}

export function isInside(path: string, folder: string): boolean {
  if (path === folder) return true;
  const prefix = folder.endsWith('/') ? folder : `${folder}/`;
  return path.startsWith(prefix);
}

export function parentOf(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  const cut = trimmed.lastIndexOf('/');
  return cut <= 0 ? '/' : trimmed.slice(0, cut);
}

/** Drops every path that lies inside another one of the list; keeps the order. */
export function outermostPaths(paths: string[]): string[] {
  return paths.filter((path, i) => !paths.some((other, j) => j !== i && other !== path && isInside(path, other)));
}

/** Slash-separated path relative to the root; "." for the root; absolute when outside it. */
export function relativePath(root: string, path: string): string {
  if (path === root) return '.';
  return isInside(path, root) ? path.slice(root.replace(/\/+$/, '').length + 1) : path;
}

export interface Selection {
  primary: string;
  selected: string[];
  anchor: string | null;
}

/** The selection after a click on `path`; `visible` is the root followed by the rows, in order. */
export function clickSelection(
  current: Selection,
  path: string,
  visible: string[],
  modifiers: { shift?: boolean; toggle?: boolean },
): Selection {
  const order = (paths: string[]) => visible.filter((p) => paths.includes(p));
  if (modifiers.shift && current.anchor && visible.includes(current.anchor)) {
    const a = visible.indexOf(current.anchor);
    const b = visible.indexOf(path);
    const [from, to] = a < b ? [a, b] : [b, a];
    return { primary: path, selected: visible.slice(from, to + 1), anchor: current.anchor };
  }
  if (modifiers.toggle) {
    const had = current.selected.includes(path);
    const selected = order(had ? current.selected.filter((p) => p !== path) : [...current.selected, path]);
    if (selected.length === 0) return { primary: path, selected: [path], anchor: path };
    return { primary: had ? selected[selected.length - 1] : path, selected, anchor: path };
  }
  return { primary: path, selected: [path], anchor: path };
}

/** The nearest path among `path` and its ancestors that `exists` accepts; else `root`. */
export function nearestExisting(path: string, root: string, exists: (p: string) => boolean): string {
  let candidate = path;
  while (candidate && candidate !== root && isInside(candidate, root)) {
    if (exists(candidate)) return candidate;
    const up = parentOf(candidate);
    if (up === candidate) break;
    candidate = up;
  }
  return root;
}

/** "n B", KB and MB with one decimal. */
export function formatSize(bytes: number | null): string {
  if (bytes === null || bytes === undefined) return '';
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

/** Coalesces bursts: `fire` runs once `delayMs` after the last `poke`. */
export function debouncer(fire: () => void, delayMs: number) {
  let timer: ReturnType<typeof setTimeout> | null = null;
  return {
    poke() {
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        fire();
      }, delayMs);
    },
    cancel() {
      if (timer) clearTimeout(timer);
      timer = null;
    },
  };
}

// Values the UI keeps in the web view's storage. Every read tolerates junk and every write
// tolerates a storage that refuses (private mode, quota).

export const LAYOUT_KEYS = {
  leftWidth: 'vscode-layout-left-width',
  rightWidth: 'vscode-layout-right-width',
  rightVisible: 'vscode-layout-right-visible',
} as const;

export const SORT_KEY_PREFIX = 'rudevezivi.sidebar-sort.';
export const SORTABLE_VIEWS = ['tasks', 'tool-plaza', 'media-tools', 'monetize'] as const;
export const PYTHON_PROMPT_DISMISSED = 'python-prompt-dismissed';
export const butlerDetailModeKey = (taskId: string) => `butler_detail_mode_${taskId}`;

export interface SortOrder {
  field: 'createdAt' | 'name';
  direction: 'asc' | 'desc';
}
export const DEFAULT_SORT: SortOrder = { field: 'createdAt', direction: 'desc' };

function safeGet(storage: Storage | undefined, key: string): string | null {
  try {
    return storage ? storage.getItem(key) : null;
  } catch {
    return null;
  }
}

function safeSet(storage: Storage | undefined, key: string, value: string): void {
  try {
    storage?.setItem(key, value);
  } catch {
    /* storage refused: the value lives for this page only */
  }
}

const local = () => (typeof window !== 'undefined' ? window.localStorage : undefined);
const session = () => (typeof window !== 'undefined' ? window.sessionStorage : undefined);

/** A stored decimal number, or the default when absent or not a finite number. */
export function parseStoredNumber(raw: string | null, fallback: number): number {
  if (raw == null || raw.trim() === '') return fallback;
  const value = Number(raw);
  return Number.isFinite(value) ? value : fallback;
}

export function parseStoredBoolean(raw: string | null, fallback: boolean): boolean {
  if (raw === 'true') return true;
  if (raw === 'false') return false;
  return fallback;
}

export function parseSortOrder(raw: string | null): SortOrder {
  if (!raw) return DEFAULT_SORT;
  try {
    const value = JSON.parse(raw) as Partial<SortOrder> | null;
    if (
      value &&
      (value.field === 'createdAt' || value.field === 'name') &&
      (value.direction === 'asc' || value.direction === 'desc')
    ) {
      return { field: value.field, direction: value.direction };
    }
  } catch {
    /* fall through to the default */
  }
  return DEFAULT_SORT;
}

export interface StoredLayout {
  leftWidth: number;
  rightWidth: number;
  rightVisible: boolean;
}

export function readLayout(): StoredLayout {
  return {
    leftWidth: parseStoredNumber(safeGet(local(), LAYOUT_KEYS.leftWidth), 250),
    rightWidth: parseStoredNumber(safeGet(local(), LAYOUT_KEYS.rightWidth), 440),
    rightVisible: parseStoredBoolean(safeGet(local(), LAYOUT_KEYS.rightVisible), true),
  };
}

export function storeLeftWidth(width: number): void {
  safeSet(local(), LAYOUT_KEYS.leftWidth, String(width));
}
export function storeRightWidth(width: number): void {
  safeSet(local(), LAYOUT_KEYS.rightWidth, String(width));
}
export function storeRightVisible(visible: boolean): void {
  safeSet(local(), LAYOUT_KEYS.rightVisible, visible ? 'true' : 'false');
}

export function readSortOrder(view: string): SortOrder {
  return parseSortOrder(safeGet(local(), SORT_KEY_PREFIX + view));
}
export function storeSortOrder(view: string, order: SortOrder): void {
  safeSet(local(), SORT_KEY_PREFIX + view, JSON.stringify(order));
}

export function isPythonPromptDismissed(): boolean {
  return safeGet(session(), PYTHON_PROMPT_DISMISSED) === 'true';
}
export function dismissPythonPrompt(): void {
  safeSet(session(), PYTHON_PROMPT_DISMISSED, 'true');
}

export function readSessionValue(key: string): string | null {
  return safeGet(session(), key);
}
export function writeSessionValue(key: string, value: string | null): void {
  if (value === null) {
    try {
      session()?.removeItem(key);
    } catch {
      /* ignored */
    }
  } else safeSet(session(), key, value);
}

// Unsaved creation forms, kept in session storage. None of these ever throws: failures go to the
// console and the caller carries on.
export interface DraftStore<T extends object> {
  save(form: T): void;
  load(): (T & { timestamp: number }) | null;
  clear(): void;
}

function draftStore<T extends object>(key: string, label: string): DraftStore<T> {
  return {
    save(form) {
      try {
        window.sessionStorage.setItem(key, JSON.stringify({ ...form, timestamp: Date.now() }));
      } catch (error) {
        console.error(`Failed to save ${label}:`, error);
      }
    },
    load() {
      try {
        const raw = window.sessionStorage.getItem(key);
        if (!raw) return null;
        const value = JSON.parse(raw) as unknown;
        if (!value || typeof value !== 'object' || Array.isArray(value)) throw new Error('draft is not an object');
        return value as T & { timestamp: number };
      } catch (error) {
        console.error(`Failed to load ${label}:`, error);
        return null;
      }
    },
    clear() {
      try {
        window.sessionStorage.removeItem(key);
      } catch (error) {
        console.error(`Failed to clear ${label}:`, error);
      }
    },
  };
}

export const taskDraft = draftStore<Record<string, unknown>>('task_create_draft', 'task draft');
export const butlerDraft = draftStore<Record<string, unknown>>('butler_form_draft', 'butler draft');
export const immediatePublishDraft = draftStore<Record<string, unknown>>('immediate_publish_draft', 'immediate publish draft');

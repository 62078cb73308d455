import { invoke } from '../native/bridge';
import { entryTool, statusTone, type MediaRecord } from './mediaService';

export type Tone = 'success' | 'warning' | 'danger' | 'default';

/** One row of the Media Tools sidebar. */
export interface SidebarItem {
  id: string;
  label: string;
  description: string;
  createdAt: number; // milliseconds
  sortName: string;
  badge: string;
  badgeTone: Tone;
}

export interface AnimationProject {
  id: string;
  title?: string;
  shotCount?: number;
  stage?: string;
  error?: string | null;
  updatedAt?: string | number;
}

export interface RewriteTask {
  awemeId: string;
  title?: string;
  sourceType?: string;
  step?: number;
  status?: string;
  running?: boolean;
  updatedAt?: string | number;
  source?: { type?: string };
}

type T = (key: string, options?: Record<string, unknown>) => string;

const STATUS_WORDS = ['completed', 'running', 'failed', 'cancelled'];
export function statusWord(status: string): string {
  return STATUS_WORDS.includes(status) ? status : 'pending';
}
/** A time as milliseconds: numbers are seconds, texts are parsed as dates; unreadable is 0. */
export function toMillis(value: unknown, numbersAreSeconds = true): number {
  if (typeof value === 'number') return Number.isFinite(value) ? (numbersAreSeconds ? value * 1000 : value) : 0;
  if (typeof value === 'string' && value.trim() !== '') {
    const parsed = Date.parse(value);
    return Number.isNaN(parsed) ? 0 : parsed;
  }
  return 0;
}

function pad(n: number): string {
  return String(n).padStart(2, '0');
}
/** Year-month-day hours:minutes in local time. */
export function shortDateTime(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

/** Clip batches of the animation workbench are records too, but not sidebar items. */
export function isAnimationClipBatch(record: MediaRecord): boolean {
  return record.entry === 'video_gen' && record.metadata !== null && (record.metadata as { stage?: unknown }).stage === 'video';
}

export function recordItem(record: MediaRecord, t: T): SidebarItem {
  const label = record.title || Array.from(record.sourceText ?? '').slice(0, 30).join('');
  const tool = entryTool(record.entry);
  const badge = t(`media.status.${statusWord(record.status)}`);
  return {
    id: `media-record:${record.id}`,
    label,
    description: tool ? t(`media.tools.${tool}.label`) : record.entry,
    createdAt: toMillis(record.createdAt),
    sortName: label,
    badge,
    badgeTone: statusTone(record.status),
  };
}

const STAGES_WITH_WORDS = ['empty', 'script', 'storyboard', 'generated', 'assembled', 'error'];
export function projectItem(project: AnimationProject, t: T): SidebarItem {
  const updated = toMillis(project.updatedAt);
  const parts = [t('media.sidebar.shots', { count: project.shotCount ?? 0 })];
  if (updated) parts.push(shortDateTime(updated));
  const stage = project.stage ?? '';
  let badge: string;
  let badgeTone: Tone = 'default';
  if (stage === 'error' || project.error) {
    badge = t('media.sidebar.stage.error');
    badgeTone = 'danger';
  } else if (stage === '') {
    badge = t('media.sidebar.stage.unknown');
  } else if (STAGES_WITH_WORDS.includes(stage)) {
    badge = t(`media.sidebar.stage.${stage}`);
    if (stage === 'generated' || stage === 'assembled') badgeTone = 'success';
  } else {
    badge = stage;
  }
  const label = project.title || project.id;
  return { id: `animation-v2:${project.id}`, label, description: parts.join(' · '), createdAt: updated, sortName: label, badge, badgeTone };
}

const REWRITE_STEPS = ['extract', 'rewrite', 'compose', 'final'];
export function rewriteItem(task: RewriteTask, t: T): SidebarItem {
  const step = task.step ?? 0;
  const isText = (task.sourceType ?? task.source?.type) === 'text';
  const stepKey = isText ? (step >= 4 ? 'publish' : 'rewrite') : REWRITE_STEPS[Math.min(3, Math.max(0, step))];
  let badge = t('media.sidebar.draft');
  let badgeTone: Tone = 'default';
  if (task.status === 'completed') {
    badge = t('media.status.completed');
    badgeTone = 'success';
  } else if (task.running) {
    badge = t('media.sidebar.processing');
    badgeTone = 'warning';
  }
  const label = task.title || t('media.sidebar.rewrite');
  return {
    id: `media-rewrite:${task.awemeId}`,
    label,
    description: t(`media.sidebar.steps.${stepKey}`),
    createdAt: toMillis(task.updatedAt),
    sortName: label,
    badge,
    badgeTone,
  };
}

/** The three lists merged, newest first. */
export function sidebarItems(records: MediaRecord[], projects: AnimationProject[], rewrites: RewriteTask[], t: T): SidebarItem[] {
  const items = [
    ...records.filter((r) => !isAnimationClipBatch(r)).map((r) => recordItem(r, t)),
    ...projects.map((p) => projectItem(p, t)),
    ...rewrites.map((r) => rewriteItem(r, t)),
  ];
  return items.sort((a, b) => b.createdAt - a.createdAt);
}

const NO_WORKSPACE = [
  'no workspace selected',
  'no workspace is currently selected',
  'no working directory selected',
  'database is not initialized',
  '未选择工作区',
  '当前未选择工作区',
  '未选择工作目录',
  '数据库未初始化',
];
/** Load failures that only mean no workspace or database is open: the list stays quietly empty. */
export function isNoWorkspaceError(message: string): boolean {
  const lower = message.toLowerCase();
  return NO_WORKSPACE.some((text) => lower.includes(text));
}

/** A file name with the characters file systems refuse replaced by "_"; empty becomes `fallback`. */
export function cleanFileName(name: string, fallback: string): string {
  const cleaned = name.replace(/[\\/:*?"<>|\n\r\t]/g, '_').trim();
  return cleaned === '' ? fallback : cleaned;
}

/** The name the Save As dialog proposes for a speech record. */
export function audioFileName(recordTitle: string | null | undefined, formTitle: string, id: string): string {
  const base = recordTitle?.trim() || formTitle.trim() || `audio_${id.slice(0, 8)}`;
  return `${cleanFileName(base, 'audio')}.mp3`;
}

export function withExtension(path: string, extension: string): string {
  return path.toLowerCase().endsWith(`.${extension}`) ? path : `${path}.${extension}`;
}

// The dependency list, shared by every screen; one request at a time.
export interface DependencyState {
  deps: { key: string; ready: boolean }[] | null;
  checking: boolean;
  error: boolean;
}
let depState: DependencyState = { deps: null, checking: false, error: false };
let inFlight: Promise<{ key: string; ready: boolean }[]> | null = null;
const watchers = new Set<(s: DependencyState) => void>();
function setDeps(next: DependencyState) {
  depState = next;
  watchers.forEach((w) => w(depState));
}
export function dependencyState(): DependencyState {
  return depState;
}
export function watchDependencies(watcher: (s: DependencyState) => void): () => void {
  watchers.add(watcher);
  return () => watchers.delete(watcher);
}
export function checkDependencies(): Promise<{ key: string; ready: boolean }[]> {
  if (inFlight) return inFlight;
  setDeps({ ...depState, checking: true });
  inFlight = invoke<{ key: string; ready: boolean }[]>('check_media_dependencies')
    .then((deps) => {
      setDeps({ deps, checking: false, error: false });
      return deps;
    })
    .catch((e: unknown) => {
      console.error('[environmentCheck] check_media_dependencies failed:', e);
      setDeps({ deps: depState.deps, checking: false, error: true });
      return [];
    })
    .finally(() => {
      inFlight = null;
    });
  return inFlight;
}
/** Only for tests: forget the held list. */
export function resetDependencies() {
  depState = { deps: null, checking: false, error: false };
  inFlight = null;
}

export const DEP_KEYS = ['python', 'ffmpeg', 'ffprobe', 'pillow', 'funasr'];
/** Keys of either gate that are present and not ready, in a fixed order. */
export function missingDependencies(deps: { key: string; ready: boolean }[] | null): string[] {
  if (!deps) return [];
  return DEP_KEYS.filter((k) => deps.some((d) => d.key === k && !d.ready));
}

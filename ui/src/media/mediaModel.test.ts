import { beforeEach, describe, expect, it, vi } from 'vitest';

const invokeMock = vi.fn();
vi.mock('../native/bridge', () => ({ invoke: (...args: unknown[]) => invokeMock(...args) }));

import {
  audioFileName,
  checkDependencies,
  dependencyState,
  isNoWorkspaceError,
  missingDependencies,
  resetDependencies,
  sidebarItems,
  withExtension,
} from './mediaModel';
import type { MediaRecord } from './mediaService';

const t = (key: string, options?: Record<string, unknown>) => (options ? `${key}${JSON.stringify(options)}` : key);

function record(id: string, over: Partial<MediaRecord> = {}): MediaRecord {
  return {
    id,
    entry: 'tts',
    type: 'audio',
    sourceText: '',
    title: null,
    status: 'completed',
    provider: null,
    model: null,
    outputPath: null,
    error: null,
    progress: 1,
    metadata: null,
    createdAt: 0,
    updatedAt: 0,
    ...over,
  };
}

describe('media sidebar items', () => {
  it('merges the three lists newest first on one time scale and drops clip batches', () => {
    const items = sidebarItems(
      [
        record('old', { createdAt: 1_700_000_000, title: 'Old' }),
        record('clip', { entry: 'video_gen', metadata: { stage: 'video' }, createdAt: 1_900_000_000 }),
        record('model-video', { entry: 'video_gen', metadata: { stage: 'other' }, createdAt: 1_790_000_000, title: 'Clip' }),
      ],
      [{ id: 'p1', title: 'Story', shotCount: 3, stage: 'generated', updatedAt: '2027-01-01T00:00:00Z' }],
      [
        { awemeId: 'a1', title: '', step: 9, sourceType: 'video', running: true, updatedAt: '2020-01-01T00:00:00Z' },
        { awemeId: 'a2', title: 'Bad time', step: 0, updatedAt: 'not a date' },
      ],
      t,
    );
    expect(items.map((i) => i.id)).toEqual(['animation-v2:p1', 'media-record:model-video', 'media-record:old', 'media-rewrite:a1', 'media-rewrite:a2']);
    const project = items[0];
    expect(project.badge).toBe('media.sidebar.stage.generated');
    expect(project.badgeTone).toBe('success');
    expect(project.description).toMatch(/^media\.sidebar\.shots\{"count":3\} · \d{4}-\d{2}-\d{2} \d{2}:\d{2}$/);
    const rewrite = items[3];
    expect([rewrite.label, rewrite.description, rewrite.badge, rewrite.badgeTone]).toEqual([
      'media.sidebar.rewrite',
      'media.sidebar.steps.final',
      'media.sidebar.processing',
      'warning',
    ]);
  });

  it('labels records by title, else the first 30 characters of the source', () => {
    const source = '一二三四五六七八九十'.repeat(4);
    const [item] = sidebarItems([record('r', { sourceText: source, status: 'weird' })], [], [], t);
    expect(item.label).toBe(Array.from(source).slice(0, 30).join(''));
    expect(item.badge).toBe('media.status.pending');
    expect(item.description).toBe('media.tools.media-text-to-speech.label');
  });

  it('marks project stages and failures', () => {
    const cases: [Record<string, unknown>, string, string][] = [
      [{ stage: 'error' }, 'media.sidebar.stage.error', 'danger'],
      [{ stage: 'script', error: 'broken' }, 'media.sidebar.stage.error', 'danger'],
      [{ stage: '' }, 'media.sidebar.stage.unknown', 'default'],
      [{ stage: 'custom' }, 'custom', 'default'],
      [{ stage: 'assembled' }, 'media.sidebar.stage.assembled', 'success'],
    ];
    for (const [extra, badge, tone] of cases) {
      const [item] = sidebarItems([], [{ id: 'p', ...extra }], [], t);
      expect([item.badge, item.badgeTone]).toEqual([badge, tone]);
    }
  });

  it('treats only no-workspace failures as an empty list', () => {
    expect(isNoWorkspaceError('Error: No workspace selected')).toBe(true);
    expect(isNoWorkspaceError('数据库未初始化')).toBe(true);
    expect(isNoWorkspaceError('disk I/O error')).toBe(false);
  });
});

describe('Save As names', () => {
  it('prefers the record title, then the form title, then the id, cleaned', () => {
    expect(audioFileName('Ch 1: a/b?', 'form', '0123456789')).toBe('Ch 1_ a_b_.mp3');
    expect(audioFileName(null, '  ', '0123456789')).toBe('audio_01234567.mp3');
    expect(audioFileName('', 'Form', 'x')).toBe('Form.mp3');
    expect(withExtension('/tmp/a', 'mp3')).toBe('/tmp/a.mp3');
    expect(withExtension('/tmp/a.MP3', 'mp3')).toBe('/tmp/a.MP3');
  });
});

describe('dependency store', () => {
  beforeEach(() => {
    resetDependencies();
    invokeMock.mockReset();
  });

  it('shares one request between callers and keeps the list after a failed re-check', async () => {
    let resolve: (v: unknown) => void = () => {};
    invokeMock.mockReturnValueOnce(new Promise((r) => (resolve = r)));
    const a = checkDependencies();
    const b = checkDependencies();
    expect(invokeMock).toHaveBeenCalledTimes(1);
    expect(dependencyState().checking).toBe(true);
    resolve([
      { key: 'python', ready: true },
      { key: 'ffprobe', ready: false },
    ]);
    expect(await a).toEqual(await b);
    expect(missingDependencies(dependencyState().deps)).toEqual(['ffprobe']);

    invokeMock.mockRejectedValueOnce(new Error('boom'));
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(await checkDependencies()).toEqual([]);
    expect(dependencyState().error).toBe(true);
    expect(dependencyState().deps?.length).toBe(2);
  });
});

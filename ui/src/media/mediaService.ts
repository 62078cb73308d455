import { invoke, listen } from '../native/bridge';

export interface MediaRecord {
  id: string;
  entry: string;
  type: string;
  sourceText: string;
  title: string | null;
  status: string;
  provider: string | null;
  model: string | null;
  outputPath: string | null;
  error: string | null;
  progress: number;
  metadata: Record<string, unknown> | null;
  createdAt: number;
  updatedAt: number;
}

export interface MediaProgress {
  id: string;
  progress: number;
  step: string;
  frameCurrent?: number;
  frameTotal?: number;
}

export interface MediaComplete {
  id: string;
  status: string;
  error?: string;
  outputPath?: string;
  imageUrl?: string;
}

export interface Voice {
  value: string;
  label: string;
  gender: string;
  trialUrl?: string;
  language: string;
}

export interface VoiceList {
  voices: Voice[];
  degraded: boolean;
  fetchedAt: number;
}

export interface MediaFilter {
  entry?: string;
  status?: string;
  limit?: number;
}

// The one module through which the media screens reach the native side.
export const mediaService = {
  list: (filter: MediaFilter | null = null) => invoke<MediaRecord[]>('list_media_generations', { filter }),
  query: (id: string) => invoke<MediaRecord>('query_media_generation', { id }),
  rename: (id: string, title: string) => invoke<null>('rename_media_generation', { id, title }),
  remove: (id: string) => invoke<null>('delete_media_generation', { id }),
  cancel: (id: string) => invoke<null>('cancel_media_generation', { id }),
  createTts: (params: { text: string; voice: string; title?: string }) => invoke<string>('create_tts_generation', { params }),
  voices: () => invoke<VoiceList>('get_tts_voices'),
  dependencies: () => invoke<{ key: string; ready: boolean }[]>('check_media_dependencies'),
  saveToPath: (imageUrl: string, destPath: string) => invoke<string>('save_image_to_path', { imageUrl, destPath }),
  onProgress: (handler: (p: MediaProgress) => void) => listen<MediaProgress>('media-progress', handler),
  onComplete: (handler: (p: MediaComplete) => void) => listen<MediaComplete>('media-complete', handler),
};

export const TOOLS = [
  { id: 'media-text-to-image', group: 'pipeline' },
  { id: 'media-generate', group: 'pipeline' },
  { id: 'media-fixed', group: 'pipeline' },
  { id: 'media-image-video', group: 'pipeline' },
  { id: 'media-text-to-video', group: 'ai-video', tag: 'Seedance' },
  { id: 'media-extract-transcript', group: 'pipeline' },
  { id: 'media-rewrite', group: 'pipeline' },
  { id: 'media-text-to-speech', group: 'audio' },
] as const;
export const GROUPS = ['pipeline', 'ai-video', 'audio'] as const;

export const COMPOSITION_KEYS = ['python', 'ffmpeg', 'ffprobe', 'pillow'];
export const RECOGNITION_KEYS = ['python', 'ffmpeg', 'funasr'];

export function gateReady(deps: { key: string; ready: boolean }[] | null, keys: string[]): boolean {
  return !!deps && keys.every((k) => deps.some((d) => d.key === k && d.ready));
}

export function toolGate(id: string): string[] | null {
  if (id === 'media-generate' || id === 'media-fixed' || id === 'media-image-video') return COMPOSITION_KEYS;
  if (id === 'media-extract-transcript') return RECOGNITION_KEYS;
  return null;
}

const ENTRY_TOOL: Record<string, string> = {
  text_to_image: 'media-text-to-image',
  generate: 'media-generate',
  fixed: 'media-fixed',
  image_video: 'media-image-video',
  video_gen: 'media-text-to-video',
  extract_transcript: 'media-extract-transcript',
  tts: 'media-text-to-speech',
};
export function entryTool(entry: string): string | null {
  return ENTRY_TOOL[entry] ?? null;
}

export function statusTone(status: string): 'success' | 'warning' | 'danger' | 'default' {
  if (status === 'completed') return 'success';
  if (status === 'failed') return 'danger';
  if (status === 'cancelled') return 'default';
  return 'warning';
}

export const MAX_TTS_CHARS = 50000;
export const LONG_TEXT_CHARS = 8000;
/** Characters as Unicode code points. */
export function countChars(text: string): number {
  return Array.from(text).length;
}
/** Estimated speaking time at 4.5 characters a second: [amount, unit] or null for no text. */
export function estimateDuration(count: number): [number, 's' | 'min'] | null {
  if (count <= 0) return null;
  const seconds = count / 4.5;
  if (seconds < 60) return [Math.max(1, Math.round(seconds)), 's'];
  return [Math.max(1, Math.round(seconds / 60)), 'min'];
}

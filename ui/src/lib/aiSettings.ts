import type { AiConfig, EffortLevel, MediaConfig, MediaEntry, ProviderEntry } from '../native/commands';
import { isLocalModelServer } from './aiConfig';

export type ModelKind = 'text' | 'image' | 'video' | 'tts';

const MANAGED_PREFIX: Record<ModelKind, string> = {
  text: 'rudevezivi-managed',
  image: 'rudevezivi-managed-image',
  video: 'rudevezivi-managed-video',
  tts: 'rudevezivi-managed-tts',
};

export function isManaged(kind: ModelKind, id: string): boolean {
  return kind === 'tts' ? id === MANAGED_PREFIX.tts : id.startsWith(MANAGED_PREFIX[kind]);
}

export const VIDEO_DEFAULTS = {
  name: 'Seedance 2.5',
  base_url: 'https://ark.cn-beijing.volces.com/api/v3',
  model: 'doubao-seedance-2-5-260628',
  protocol: 'openai_images',
} as const;

export const VIDEO_TIERS = [
  { label: 'Seedance 2.5 (Flagship)', model: 'doubao-seedance-2-5-260628' },
  { label: 'Seedance 2.0 (Standard)', model: 'doubao-seedance-2-0-260128' },
  { label: 'Seedance 2.0 Fast (Economy)', model: 'doubao-seedance-2-0-fast-260128' },
  { label: 'Seedance 2.0 Mini (Economy)', model: 'doubao-seedance-2-0-mini-260615' },
];

export function normalizeEffort(value: unknown): EffortLevel {
  return value === 'low' || value === 'high' || value === 'medium' ? value : 'medium';
}

/** The active text model: `active_provider`, else the first entry. */
export function activeTextId(config: AiConfig): string {
  if (config.providers.some((p) => p.id === config.active_provider)) return config.active_provider;
  return config.providers[0]?.id ?? '';
}

/** The form in which the AI configuration is saved: managed entries carry the managed depth. */
export function aiConfigForSave(config: AiConfig): AiConfig {
  const depth = normalizeEffort(config.managed_effort_level);
  return {
    ...config,
    providers: config.providers.map((p) => (isManaged('text', p.id) ? { ...p, effort_level: depth } : p)),
    active_provider: config.active_provider,
    managed_effort_level: depth,
  };
}

/** Sets the thinking depth of the active text model. */
export function withDepth(config: AiConfig, depth: EffortLevel): AiConfig {
  const active = activeTextId(config);
  if (isManaged('text', active)) return aiConfigForSave({ ...config, managed_effort_level: depth });
  return {
    ...config,
    providers: config.providers.map((p) => (p.id === active ? { ...p, effort_level: depth } : p)),
  };
}

/** The depth shown for the active text model. */
export function activeDepth(config: AiConfig): EffortLevel {
  const active = activeTextId(config);
  if (isManaged('text', active)) return normalizeEffort(config.managed_effort_level);
  return normalizeEffort(config.providers.find((p) => p.id === active)?.effort_level);
}

/** Adds or replaces a custom entry, keeping the managed entries in front of the custom ones. */
export function upsertEntry<T extends { id: string }>(kind: ModelKind, list: T[], entry: T): T[] {
  const exists = list.some((e) => e.id === entry.id);
  const next = exists ? list.map((e) => (e.id === entry.id ? entry : e)) : [...list, entry];
  return [...next.filter((e) => isManaged(kind, e.id)), ...next.filter((e) => !isManaged(kind, e.id))];
}

/**
 * Removes an entry. When it was the active one, the first remaining custom entry becomes active,
 * else the (first) managed entry of that kind, else none.
 */
export function removeEntry<T extends { id: string }>(
  kind: ModelKind,
  list: T[],
  activeId: string,
  id: string,
): { list: T[]; active: string } {
  const rest = list.filter((e) => e.id !== id);
  if (activeId !== id) return { list: rest, active: activeId };
  const custom = rest.find((e) => !isManaged(kind, e.id));
  const managed = rest.find((e) => isManaged(kind, e.id));
  return { list: rest, active: custom?.id ?? managed?.id ?? '' };
}

export function validateTextEntry(e: Pick<ProviderEntry, 'name' | 'model' | 'api_key' | 'base_url'>): string | null {
  if (!e.name.trim() || !e.model.trim()) return 'modelProviders.errors.nameModelRequired';
  if (!e.api_key.trim() && !isLocalModelServer(e.base_url.trim())) return 'modelProviders.errors.apiKeyRequiredEndpoint';
  return null;
}

export function validateImageEntry(e: MediaEntry): string | null {
  const sd = e.protocol === 'sdwebui';
  if (!e.name.trim()) return 'modelProviders.errors.nameRequired';
  if (!sd && !(e.model ?? '').trim()) return 'modelProviders.errors.modelRequired';
  if (!sd && !e.api_key.trim()) return 'modelProviders.errors.apiKeyRequired';
  return null;
}

export function validateVideoEntry(e: MediaEntry): string | null {
  if (!e.name.trim()) return 'modelProviders.errors.nameRequired';
  if (!e.api_key.trim()) return 'modelProviders.errors.apiKeyRequired';
  return null;
}

export function validateTtsEntry(e: MediaEntry): string | null {
  if (!e.name.trim()) return 'modelProviders.errors.nameRequired';
  if (!e.api_key.trim()) return 'modelProviders.errors.ttsKeyRequired';
  return null;
}

/** A video entry as saved: endpoint and protocol always the defaults, model the default when blank. */
export function normalizeVideoEntry(e: MediaEntry): MediaEntry {
  return {
    ...e,
    name: e.name.trim(),
    api_key: e.api_key.trim(),
    base_url: VIDEO_DEFAULTS.base_url,
    protocol: VIDEO_DEFAULTS.protocol,
    model: (e.model ?? '').trim() || VIDEO_DEFAULTS.model,
  };
}

export type MediaListKey = 'image_providers' | 'video_providers' | 'tts_providers';
export type MediaActiveKey = 'active_image_provider' | 'active_video_provider' | 'active_tts_provider';

export const MEDIA_KEYS: Record<Exclude<ModelKind, 'text'>, { list: MediaListKey; active: MediaActiveKey }> = {
  image: { list: 'image_providers', active: 'active_image_provider' },
  video: { list: 'video_providers', active: 'active_video_provider' },
  tts: { list: 'tts_providers', active: 'active_tts_provider' },
};

/** Replaces only one list and its active id of a freshly read media configuration. */
export function mergeMediaChange(
  fresh: MediaConfig,
  kind: Exclude<ModelKind, 'text'>,
  list: MediaEntry[] | undefined,
  active: string,
): MediaConfig {
  const keys = MEDIA_KEYS[kind];
  return { ...fresh, ...(list ? { [keys.list]: list } : {}), [keys.active]: active };
}

/** The active id of a media list: the stored one, else the first entry. */
export function activeMediaId(list: MediaEntry[] | undefined, active: string | undefined): string {
  const entries = list ?? [];
  if (active && entries.some((e) => e.id === active)) return active;
  return entries[0]?.id ?? '';
}

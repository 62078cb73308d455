import { describe, expect, it } from 'vitest';
import type { AiConfig, MediaEntry } from '../native/commands';
import { activeDepth, aiConfigForSave, mergeMediaChange, normalizeVideoEntry, removeEntry, upsertEntry, validateImageEntry, validateTextEntry, withDepth } from './aiSettings';

const text = (id: string, effort = 'medium') => ({ id, name: id, api_key: 'k', base_url: '', model: 'm', enabled: true, protocol: 'anthropic', effort_level: effort });
const media = (id: string, extra: Partial<MediaEntry> = {}): MediaEntry => ({ id, name: id, api_key: 'k', base_url: '', model: 'm', enabled: true, protocol: 'openai_images', ...extra });

describe('thinking depth', () => {
  it('on a managed model sets the managed depth and every managed entry', () => {
    const config: AiConfig = {
      providers: [text('rudevezivi-managed'), text('rudevezivi-managed-flash', 'low'), text('custom-a', 'low')],
      active_provider: 'rudevezivi-managed-flash',
      managed_effort_level: 'medium',
    };
    const next = withDepth(config, 'high');
    expect(next.managed_effort_level).toBe('high');
    expect(next.providers.map((p) => p.effort_level)).toEqual(['high', 'high', 'low']);
    expect(activeDepth(next)).toBe('high');
  });

  it('on a custom model changes only that entry', () => {
    const config: AiConfig = { providers: [text('rudevezivi-managed'), text('custom-a', 'low')], active_provider: 'custom-a', managed_effort_level: 'medium' };
    const next = withDepth(config, 'high');
    expect(next.managed_effort_level).toBe('medium');
    expect(next.providers.map((p) => p.effort_level)).toEqual(['medium', 'high']);
  });

  it('saves managed entries with the managed depth', () => {
    const saved = aiConfigForSave({ providers: [text('rudevezivi-managed', 'low')], active_provider: 'rudevezivi-managed', managed_effort_level: 'bogus' });
    expect(saved.managed_effort_level).toBe('medium');
    expect(saved.providers[0].effort_level).toBe('medium');
  });
});

describe('custom lists', () => {
  it('deleting the active custom video entry falls back to another custom one, then the managed one, then none', () => {
    const list = [media('rudevezivi-managed-video'), media('custom-1'), media('custom-2')];
    expect(removeEntry('video', list, 'custom-1', 'custom-1').active).toBe('custom-2');
    expect(removeEntry('video', [list[0], list[1]], 'custom-1', 'custom-1')).toEqual({ list: [list[0]], active: 'rudevezivi-managed-video' });
    expect(removeEntry('video', [list[1]], 'custom-1', 'custom-1').active).toBe('');
    expect(removeEntry('video', list, 'custom-2', 'custom-1').active).toBe('custom-2');
  });

  it('keeps managed entries in front when adding or replacing', () => {
    const list = [media('custom-1'), media('rudevezivi-managed-image')];
    const added = upsertEntry('image', list, media('custom-2'));
    expect(added.map((e) => e.id)).toEqual(['rudevezivi-managed-image', 'custom-1', 'custom-2']);
    const replaced = upsertEntry('image', added, media('custom-1', { name: 'renamed' }));
    expect(replaced.map((e) => e.name)).toEqual(['rudevezivi-managed-image', 'renamed', 'custom-2']);
  });

  it('changes only one list and its active id of a fresh media configuration', () => {
    const fresh = { image_providers: [media('a')], active_image_provider: 'a', video_providers: [media('v')], active_video_provider: 'v', tts_providers: [], active_tts_provider: '', media_cache_dir: '/x', extra: 1 };
    const merged = mergeMediaChange(fresh, 'video', undefined, 'w');
    expect(merged).toEqual({ ...fresh, active_video_provider: 'w' });
  });
});

describe('editor rules', () => {
  it('text entries need a key unless the base URL is a local model server', () => {
    expect(validateTextEntry({ name: 'x', model: 'm', api_key: '', base_url: 'http://localhost:11434' })).toBeNull();
    expect(validateTextEntry({ name: 'x', model: 'm', api_key: '', base_url: 'https://api.deepseek.com' })).toBe('modelProviders.errors.apiKeyRequiredEndpoint');
    expect(validateTextEntry({ name: 'x', model: ' ', api_key: 'k', base_url: '' })).toBe('modelProviders.errors.nameModelRequired');
  });

  it('sdwebui image entries need neither model nor key; openai_images needs both', () => {
    expect(validateImageEntry(media('c', { protocol: 'sdwebui', model: '', api_key: '' }))).toBeNull();
    expect(validateImageEntry(media('c', { api_key: '' }))).toBe('modelProviders.errors.apiKeyRequired');
    expect(validateImageEntry(media('c', { model: '' }))).toBe('modelProviders.errors.modelRequired');
  });

  it('video entries always use the built-in endpoint and a default model', () => {
    const e = normalizeVideoEntry(media('c', { base_url: 'https://evil.example', protocol: 'sdwebui', model: ' ' }));
    expect(e.base_url).toBe('https://ark.cn-beijing.volces.com/api/v3');
    expect(e.protocol).toBe('openai_images');
    expect(e.model).toBe('doubao-seedance-2-5-260628');
  });
});

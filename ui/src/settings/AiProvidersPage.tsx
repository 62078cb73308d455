import { useCallback, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Modal } from '../app/Modal';
import { useToast } from '../app/services';
import type { AiView } from '../app/shellContext';
import { Icon } from '../frame/icons';
import { currentLanguage } from '../i18n';
import { newCustomId } from '../lib/aiConfig';
import {
  activeDepth,
  activeMediaId,
  activeTextId,
  aiConfigForSave,
  isManaged,
  MEDIA_KEYS,
  mergeMediaChange,
  normalizeVideoEntry,
  removeEntry,
  upsertEntry,
  validateImageEntry,
  validateTextEntry,
  validateTtsEntry,
  validateVideoEntry,
  VIDEO_DEFAULTS,
  VIDEO_TIERS,
  withDepth,
  type ModelKind,
} from '../lib/aiSettings';
import { userError } from '../lib/userError';
import { emit, openWithSystem } from '../native/bridge';
import { commands, type AiConfig, type EffortLevel, type MediaConfig, type MediaEntry, type ProviderEntry } from '../native/commands';

// The hosted service's account page, where the balance is recharged.
const RECHARGE_URL = 'https://rudevezivi.com/account';

type MediaKind = Exclude<ModelKind, 'text'>;
type Entry = ProviderEntry | MediaEntry;

function entryLabel(e: Entry): string {
  return `${e.name} · ${e.model || '-'}`;
}

function newEntry(kind: ModelKind): Entry {
  const id = newCustomId();
  switch (kind) {
    case 'text':
      return { id, name: '', api_key: '', base_url: '', model: '', enabled: true, protocol: 'anthropic', effort_level: 'medium' };
    case 'image':
      return { id, name: '', api_key: '', base_url: '', model: '', enabled: true, protocol: 'openai_images' };
    case 'video':
      return { id, name: VIDEO_DEFAULTS.name, api_key: '', base_url: VIDEO_DEFAULTS.base_url, model: VIDEO_DEFAULTS.model, enabled: true, protocol: VIDEO_DEFAULTS.protocol };
    case 'tts':
      return { id, name: '', api_key: '', enabled: true };
  }
}

function BalanceCard() {
  const { t } = useTranslation();
  const toast = useToast();
  const [balance, setBalance] = useState<number | null | 'failed'>(null);
  const load = useCallback(() => {
    setBalance(null);
    commands
      .getTokenBalance()
      .then((b) => setBalance(typeof b === 'number' ? b : 'failed'))
      .catch(() => setBalance('failed'));
  }, []);
  useEffect(load, [load]);
  return (
    <div className="balance-card">
      <div>
        <div className="figure-label">{t('modelProviders.balance', 'Token 余额')}</div>
        <div className="balance-value">
          {balance === null ? (
            <span className="muted">{t('common.loading', '加载中...')}</span>
          ) : balance === 'failed' ? (
            '—'
          ) : (
            <>
              {balance.toLocaleString(currentLanguage())} <span className="muted small">{t('modelProviders.credits', '积分')}</span>
            </>
          )}
        </div>
        <div className="muted small">{t('modelProviders.balanceNote', '')}</div>
      </div>
      <span className="spacer" />
      <button className="btn btn-sm" onClick={load}>
        {t('common.refresh', '刷新')}
      </button>
      <button
        className="btn btn-sm btn-primary"
        onClick={() =>
          void openWithSystem(RECHARGE_URL).catch((e) =>
            toast.error(t('mediaSettings.rechargeFailed', '无法打开账户页面：{{error}}', { error: userError(e) })),
          )
        }
      >
        {t('modelProviders.recharge', '充值')}
      </button>
    </div>
  );
}

function EntryEditor({
  kind,
  entry,
  isNew,
  onCancel,
  onSave,
}: {
  kind: ModelKind;
  entry: Entry;
  isNew: boolean;
  onCancel: () => void;
  onSave: (entry: Entry) => Promise<void>;
}) {
  const { t } = useTranslation();
  const [e, setE] = useState<Entry>(entry);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  // Any change to the fields clears the last validation message.
  const set = (patch: Partial<Entry>) => {
    setE((x) => ({ ...x, ...patch }) as Entry);
    setError(null);
  };
  const sd = kind === 'image' && e.protocol === 'sdwebui';

  const submit = async () => {
    let out: Entry = e;
    let invalid: string | null = null;
    if (kind === 'text') {
      out = { ...e, name: e.name.trim(), model: (e.model ?? '').trim(), base_url: (e.base_url ?? '').trim(), api_key: e.api_key.trim() } as ProviderEntry;
      invalid = validateTextEntry(out as ProviderEntry);
    } else if (kind === 'image') {
      out = { ...e, name: e.name.trim(), model: (e.model ?? '').trim(), base_url: (e.base_url ?? '').trim(), api_key: e.api_key.trim() };
      invalid = validateImageEntry(out as MediaEntry);
    } else if (kind === 'video') {
      out = normalizeVideoEntry(e as MediaEntry);
      invalid = validateVideoEntry(out as MediaEntry);
    } else {
      out = { ...e, name: e.name.trim(), api_key: e.api_key.trim() };
      invalid = validateTtsEntry(out as MediaEntry);
    }
    if (invalid) {
      setError(t(invalid));
      return;
    }
    setSaving(true);
    setError(null);
    try {
      await onSave(out);
    } catch (err) {
      setError(userError(err));
    } finally {
      setSaving(false);
    }
  };

  const titles: Record<ModelKind, [string, string]> = {
    text: [t('modelProviders.addText', '添加自定义模型'), t('modelProviders.editText', '编辑自定义模型')],
    image: [t('modelProviders.addImage', '添加图像模型'), t('modelProviders.editImage', '编辑图像模型')],
    video: [t('modelProviders.addVideo', '添加视频模型'), t('modelProviders.editVideo', '编辑视频模型')],
    tts: [t('modelProviders.addTts', '添加语音服务'), t('modelProviders.editTts', '编辑语音服务')],
  };

  const field = (label: string, node: React.ReactNode, hint?: string) => (
    <label className="field">
      <span className="field-label">{label}</span>
      {node}
      {hint && <span className="form-hint">{hint}</span>}
    </label>
  );
  const text = (key: 'name' | 'model' | 'base_url' | 'api_key', placeholder?: string, password = false) => (
    <input
      className={`input ${key === 'name' ? '' : 'mono'}`}
      name={key}
      type={password ? 'password' : 'text'}
      autoComplete="off"
      placeholder={placeholder}
      value={String((e as Record<string, unknown>)[key] ?? '')}
      onChange={(ev) => set({ [key]: ev.target.value } as Partial<Entry>)}
    />
  );

  return (
    <Modal title={titles[kind][isNew ? 0 : 1]} onClose={onCancel} width={480} closeLabel={t('common.close', '关闭')}>
      <div className="editor">
        {kind === 'text' && (
          <>
            {field(t('modelProviders.name', '名称'), text('name', t('modelProviders.namePlaceholder', '')))}
            {field(t('modelProviders.model', '模型'), text('model', 'deepseek-v4-flash'))}
            {field(t('modelProviders.baseUrlOptional', 'Base URL（可选）'), text('base_url'))}
            {field(t('modelProviders.apiKey', 'API Key'), text('api_key', undefined, true))}
            {field(
              t('modelProviders.protocol', '协议'),
              <select className="select" value={e.protocol} onChange={(ev) => set({ protocol: ev.target.value })}>
                <option value="anthropic">{t('modelProviders.protocolAnthropic', 'Anthropic')}</option>
                <option value="openai">{t('modelProviders.protocolOpenai', 'OpenAI 兼容')}</option>
              </select>,
            )}
            {field(
              t('modelProviders.depth', '思考深度'),
              <select className="select" value={String((e as ProviderEntry).effort_level ?? 'medium')} onChange={(ev) => set({ effort_level: ev.target.value })}>
                <option value="low">{t('modelProviders.depthLow', '低')}</option>
                <option value="medium">{t('modelProviders.depthMedium', '中')}</option>
                <option value="high">{t('modelProviders.depthHigh', '高')}</option>
              </select>,
            )}
          </>
        )}
        {kind === 'image' && (
          <>
            {field(t('modelProviders.name', '名称'), text('name'))}
            <div className="field">
              <span className="field-label">{t('modelProviders.interfaceFormat', '接口格式')}</span>
              {(['openai_images', 'sdwebui'] as const).map((p) => (
                <label key={p} className="radio-row">
                  <input type="radio" name="protocol" checked={e.protocol === p} onChange={() => set({ protocol: p })} />
                  <span>
                    {p === 'openai_images' ? t('modelProviders.openaiImages', '') : t('modelProviders.sdwebui', '')}
                    <span className="muted small"> — {p === 'openai_images' ? t('modelProviders.openaiImagesHint', '') : t('modelProviders.sdwebuiHint', '')}</span>
                  </span>
                </label>
              ))}
            </div>
            {field(t('modelProviders.model', '模型'), text('model'), sd ? t('modelProviders.sdModelHint', '') : undefined)}
            {sd &&
              field(
                t('modelProviders.steps', '步数'),
                <input
                  className="input"
                  type="number"
                  min={1}
                  max={150}
                  value={(e as MediaEntry).steps ?? ''}
                  onChange={(ev) => {
                    const n = ev.target.value === '' ? null : Math.min(150, Math.max(1, Math.round(Number(ev.target.value))));
                    set({ steps: Number.isFinite(n as number) ? n : null });
                  }}
                />,
                t('modelProviders.stepsHint', ''),
              )}
            {field(t('modelProviders.baseUrl', 'Base URL'), text('base_url', sd ? 'http://127.0.0.1:7860' : undefined), sd ? t('modelProviders.sdBaseUrlHint', '') : undefined)}
            {field(t('modelProviders.apiKey', 'API Key'), text('api_key', undefined, true), sd ? t('modelProviders.optionalKey', '') : undefined)}
          </>
        )}
        {kind === 'video' && (
          <>
            {field(t('modelProviders.name', '名称'), text('name', t('modelProviders.videoNamePlaceholder', '')))}
            <div className="readonly-lines mono small">
              <div>
                {t('modelProviders.endpoint', '接口地址：')}
                {VIDEO_DEFAULTS.base_url}
                {t('modelProviders.builtIn', '（内置）')}
              </div>
              <div>
                {t('modelProviders.model', '模型')}: {e.model || VIDEO_DEFAULTS.model}
                {VIDEO_TIERS.some((tier) => tier.model === (e.model || VIDEO_DEFAULTS.model)) ? t('modelProviders.builtIn', '（内置）') : t('modelProviders.custom', '（自定义）')}
              </div>
            </div>
            {field(t('modelProviders.apiKey', 'API Key'), text('api_key', undefined, true), t('modelProviders.videoApiKeyHint', ''))}
            <details className="advanced">
              <summary>{t('modelProviders.advanced', '高级（可选）')}</summary>
              <select className="select" value={e.model || VIDEO_DEFAULTS.model} onChange={(ev) => set({ model: ev.target.value })}>
                {VIDEO_TIERS.map((tier) => (
                  <option key={tier.model} value={tier.model}>
                    {tier.label}
                  </option>
                ))}
              </select>
              <div className="form-hint">{t('modelProviders.tierHint', '')}</div>
            </details>
          </>
        )}
        {kind === 'tts' && (
          <>
            {field(t('modelProviders.name', '名称'), text('name', t('modelProviders.ttsNamePlaceholder', '')))}
            {field(t('modelProviders.apiKey', 'API Key'), text('api_key', t('modelProviders.ttsKeyPlaceholder', ''), true), t('modelProviders.ttsKeyHint', ''))}
            <div className="notice notice-info small">{t('modelProviders.ttsNote', '')}</div>
          </>
        )}
        {error && (
          <div className="notice notice-error" role="alert">
            {error}
          </div>
        )}
        <div className="dialog-actions">
          <button className="btn" onClick={onCancel}>
            {t('common.cancel', '取消')}
          </button>
          <button className="btn btn-primary" disabled={saving} onClick={() => void submit()}>
            {saving ? t('common.saving', '保存中...') : t('common.save', '保存')}
          </button>
        </div>
      </div>
    </Modal>
  );
}

export function AiProvidersPage({ initialView }: { initialView: AiView }) {
  const { t } = useTranslation();
  const toast = useToast();
  const [view, setView] = useState<AiView>(initialView);
  const [ai, setAi] = useState<AiConfig | null>(null);
  const [media, setMedia] = useState<MediaConfig | null>(null);
  const [mediaFailed, setMediaFailed] = useState(false);
  const [busy, setBusy] = useState(false);
  const [editing, setEditing] = useState<{ kind: ModelKind; entry: Entry; isNew: boolean } | null>(null);

  useEffect(() => setView(initialView), [initialView]);

  useEffect(() => {
    let live = true;
    (async () => {
      try {
        const config = await commands.getAiConfig();
        if (live) setAi({ ...config, providers: Array.isArray(config.providers) ? config.providers : [] });
      } catch (e) {
        if (live) toast.error(userError(e));
      }
      try {
        const m = await commands.readMediaConfig();
        if (live) {
          setMedia(m);
          setMediaFailed(false);
        }
      } catch (e) {
        if (live) {
          setMediaFailed(true);
          toast.error(userError(e));
        }
      }
    })();
    return () => {
      live = false;
    };
  }, [view, toast]);

  const saveAi = async (next: AiConfig) => {
    const toSave = aiConfigForSave(next);
    await commands.saveAiConfig(toSave);
    setAi(toSave);
    void emit('ai-config-changed', null).catch(() => {});
  };

  const saveMedia = async (kind: MediaKind, list: MediaEntry[] | undefined, active: string) => {
    const fresh = await commands.readMediaConfig();
    const merged = mergeMediaChange(fresh, kind, list, active);
    await commands.saveMediaConfig(merged);
    setMedia(merged);
    void emit('media-config-changed', null).catch(() => {});
  };

  const guarded = async (work: () => Promise<void>) => {
    setBusy(true);
    try {
      await work();
    } catch (e) {
      toast.error(userError(e));
    } finally {
      setBusy(false);
    }
  };

  const mediaList = (kind: MediaKind): MediaEntry[] => (media?.[MEDIA_KEYS[kind].list] as MediaEntry[] | undefined) ?? [];
  const mediaActive = (kind: MediaKind) => activeMediaId(mediaList(kind), media?.[MEDIA_KEYS[kind].active] as string | undefined);

  const saveEdited = async (kind: ModelKind, entry: Entry, isNew: boolean) => {
    if (kind === 'text') {
      if (!ai) return;
      await saveAi({ ...ai, providers: upsertEntry('text', ai.providers, entry as ProviderEntry), active_provider: entry.id });
    } else {
      await saveMedia(kind, upsertEntry(kind, mediaList(kind), entry as MediaEntry), entry.id);
    }
    setEditing(null);
    toast.success(isNew ? t('modelProviders.created', '服务商已创建') : t('modelProviders.saved', '服务商已保存'));
  };

  const remove = async (kind: ModelKind, entry: Entry) => {
    const ok = await toast.confirm({
      title: kind === 'text' ? t('modelProviders.deleteTextTitle', '删除 AI 服务商') : t('modelProviders.deleteMediaTitle', '删除服务商'),
      message: kind === 'text' ? t('modelProviders.deleteTextMessage', '') : t('modelProviders.deleteMediaMessage', ''),
      danger: true,
      confirmText: t('common.delete', '删除'),
      cancelText: t('common.cancel', '取消'),
    });
    if (ok !== true) return;
    await guarded(async () => {
      if (kind === 'text') {
        if (!ai) return;
        const { list, active } = removeEntry('text', ai.providers, activeTextId(ai), entry.id);
        await saveAi({ ...ai, providers: list, active_provider: active });
      } else {
        const { list, active } = removeEntry(kind, mediaList(kind), mediaActive(kind), entry.id);
        await saveMedia(kind, list, active);
      }
    });
  };

  if (view === 'custom') {
    const sections: { kind: ModelKind; title: string; entries: Entry[]; active: string; empty: string }[] = [
      { kind: 'text', title: t('modelProviders.text', '文本模型'), entries: ai?.providers ?? [], active: ai ? activeTextId(ai) : '', empty: t('modelProviders.noCustom', '暂无自定义模型') },
      { kind: 'image', title: t('modelProviders.image', '图像模型'), entries: mediaList('image'), active: mediaActive('image'), empty: t('modelProviders.noCustom', '暂无自定义模型') },
      { kind: 'video', title: t('modelProviders.video', '视频模型'), entries: mediaList('video'), active: mediaActive('video'), empty: t('modelProviders.noCustom', '暂无自定义模型') },
      { kind: 'tts', title: t('modelProviders.tts', '语音合成'), entries: mediaList('tts'), active: mediaActive('tts'), empty: t('modelProviders.noCustomTts', '暂无自定义语音服务') },
    ];
    return (
      <div className="page">
        <div className="page-head">
          <button className="btn btn-ghost btn-sm" onClick={() => setView('main')}>
            <Icon.chevronLeft size={14} /> {t('common.back', '返回')}
          </button>
          <div>
            <h2 className="page-title">{t('modelProviders.customTitle', '自定义模型')}</h2>
            <p className="muted small">{t('modelProviders.customSubtitle', '平台托管模型不在此处管理')}</p>
          </div>
        </div>
        {sections.map((s) => {
          const custom = s.entries.filter((e) => !isManaged(s.kind, e.id));
          const disabled = busy || (s.kind === 'text' ? !ai : !media);
          return (
            <div key={s.kind} className="provider-section">
              <div className="provider-section-head">
                <span className="section-label">
                  {s.title} <span className="count">{custom.length}</span>
                </span>
                <span className="spacer" />
                <button
                  className="btn btn-sm"
                  disabled={disabled}
                  title={s.kind !== 'text' && mediaFailed ? t('mediaSettings.unavailable', '媒体设置未能读取，暂时无法选择') : undefined}
                  onClick={() => setEditing({ kind: s.kind, entry: newEntry(s.kind), isNew: true })}
                >
                  <Icon.plus size={13} /> {t('common.add', '添加')}
                </button>
              </div>
              {custom.length === 0 ? (
                <div className="muted small empty-row">{s.empty}</div>
              ) : (
                <div className="list">
                  {custom.map((e) => (
                    <div key={e.id} className="list-row">
                      <span className="grow">
                        <span className="strong">{e.name}</span> <span className="muted mono small">{e.model || ''}</span>
                      </span>
                      {e.id === s.active && <span className="badge badge-success">{t('modelProviders.inUse', '使用中')}</span>}
                      <button className="icon-btn" aria-label={t('common.edit', '编辑')} disabled={busy} onClick={() => setEditing({ kind: s.kind, entry: e, isNew: false })}>
                        <Icon.edit size={15} />
                      </button>
                      <button className="icon-btn" aria-label={t('common.delete', '删除')} disabled={busy} onClick={() => void remove(s.kind, e)}>
                        <Icon.trash size={15} />
                      </button>
                    </div>
                  ))}
                </div>
              )}
            </div>
          );
        })}
        {editing && (
          <EntryEditor
            kind={editing.kind}
            entry={editing.entry}
            isNew={editing.isNew}
            onCancel={() => setEditing(null)}
            onSave={(e) => saveEdited(editing.kind, e, editing.isNew)}
          />
        )}
      </div>
    );
  }

  const depth = ai ? activeDepth(ai) : 'medium';
  const managedActive = ai ? isManaged('text', activeTextId(ai)) : false;
  const row = (label: string, select: React.ReactNode) => (
    <div className="model-row">
      <span className="model-row-label">{label}</span>
      {select}
    </div>
  );
  const mediaSelect = (kind: MediaKind, emptyText: string) => {
    const list = mediaList(kind);
    // An empty or unreadable list shows why nothing can be chosen.
    const reason = mediaFailed ? t('mediaSettings.unavailable', '媒体设置未能读取，暂时无法选择') : list.length === 0 && media ? emptyText : null;
    if (reason)
      return (
        <select className="select" name={`${kind}Model`} disabled title={reason} aria-label={reason}>
          <option>{reason}</option>
        </select>
      );
    return (
      <select
        className="select"
        disabled={busy || !media}
        name={`${kind}Model`}
        value={mediaActive(kind)}
        onChange={(e) => void guarded(() => saveMedia(kind, undefined, e.target.value))}
      >
        {list.map((e) => (
          <option key={e.id} value={e.id}>
            {entryLabel(e)}
          </option>
        ))}
      </select>
    );
  };

  return (
    <div className="page">
      <h2 className="page-title">{t('settings.sections.ai-providers', 'AI API 配置')}</h2>
      <BalanceCard />
      <div className="section-label">{t('modelProviders.models', '模型')}</div>
      <div className="model-rows">
        {row(
          t('modelProviders.text', '文本模型'),
          <select
            className="select"
            name="textModel"
            disabled={busy || !ai}
            value={ai ? activeTextId(ai) : ''}
            onChange={(e) => {
              if (!ai) return;
              const chosen = ai.providers.find((p) => p.id === e.target.value);
              void guarded(async () => {
                await saveAi({ ...ai, active_provider: e.target.value });
                toast.success(t('aiConfiguration.toast.updateDefaultSuccess', '已更新默认服务商：{{name}}', { name: chosen?.name ?? '' }));
              });
            }}
          >
            {(ai?.providers ?? []).map((p) => (
              <option key={p.id} value={p.id}>
                {entryLabel(p)}
              </option>
            ))}
          </select>,
        )}
        {row(t('modelProviders.image', '图像模型'), mediaSelect('image', t('mediaSettings.imageEmpty', '暂无图像模型，请在“管理自定义模型”中添加')))}
        {row(t('modelProviders.video', '视频模型'), mediaSelect('video', t('mediaSettings.videoEmpty', '暂无视频模型，请在“管理自定义模型”中添加')))}
        {row(t('modelProviders.tts', '语音合成'), mediaSelect('tts', t('modelProviders.ttsEmpty', '请在设置中配置语音合成')))}
        {row(
          t('modelProviders.depth', '思考深度'),
          <div className="segmented" role="radiogroup">
            {(['low', 'medium', 'high'] as EffortLevel[]).map((level) => (
              <button
                key={level}
                role="radio"
                aria-checked={depth === level}
                className={depth === level ? 'selected' : ''}
                disabled={busy || !ai}
                onClick={() => ai && void guarded(() => saveAi(withDepth(ai, level)))}
              >
                {t(`modelProviders.depth${level[0].toUpperCase()}${level.slice(1)}`, level)}
              </button>
            ))}
          </div>,
        )}
      </div>
      {managedActive && <div className="muted small">{t('modelProviders.depthManagedNote', '')}</div>}
      <div className="page-actions">
        <button className="btn" onClick={() => setView('custom')}>
          {t('modelProviders.manageCustom', '管理自定义模型')}
        </button>
      </div>
    </div>
  );
}

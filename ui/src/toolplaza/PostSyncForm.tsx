import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useToast } from '../app/services';
import { errorText } from '../native/bridge';
import { managedAccounts, plazaApi, type PostSyncConfig, type PostSyncInstance } from './toolPlazaApi';
import {
  CYCLE_MAX,
  CYCLE_MINUTES,
  PLATFORMS,
  STORAGE_KEY,
  platformFromStorage,
  platformName,
  syncRangeValue,
  type PlatformKey,
  type PlazaAccount,
} from './toolPlazaModel';

const TEMPLATE_KEYS = ['allround', 'leadOnly', 'productOnly'] as const;
const DEFAULT_PRICES = { ownedReadPerTweet: 0.001, postCreatePerTweet: 0.015, postCreateWithUrlPerTweet: 0.2 };

/** The form that creates a post-sync instance, or edits one (`instanceId`). */
export function PostSyncForm({
  instanceId,
  onCreated,
  onSaved,
  onCancel,
  onAccounts,
}: {
  instanceId?: string;
  onCreated?: (instance: PostSyncInstance) => void;
  onSaved?: () => void;
  onCancel?: () => void;
  onAccounts: () => void;
}) {
  const { t, i18n } = useTranslation();
  const toast = useToast();
  const editing = !!instanceId;
  const [loading, setLoading] = useState(editing);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [name, setName] = useState('');
  const [platform, setPlatform] = useState<PlatformKey | null>(null);
  const [accountId, setAccountId] = useState<string | null>(null);
  const [accountSource, setAccountSource] = useState<string | null>(null);
  const [allHistory, setAllHistory] = useState(false);
  const [days, setDays] = useState<string>('7');
  const [autoReply, setAutoReply] = useState(false);
  const [requirement, setRequirement] = useState('');
  const [accounts, setAccounts] = useState<PlazaAccount[]>([]);
  const [taken, setTaken] = useState<string[]>([]);
  const [prices, setPrices] = useState(DEFAULT_PRICES);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);

  useEffect(() => {
    plazaApi.pricing().then(setPrices, (e) => console.warn('get_x_api_pricing failed', e));
    plazaApi.instances().then(
      (list) => setTaken(list.filter((i) => i.enabled && i.accountId).map((i) => i.accountId as string)),
      () => setTaken([]),
    );
    if (!instanceId) return;
    void (async () => {
      try {
        const instance = await plazaApi.instance(instanceId);
        if (!instance) {
          setLoadError(t('plaza.sync.missing'));
          return;
        }
        setName(instance.name);
        setPlatform(platformFromStorage(instance.platform));
        setAccountId(instance.accountId);
        setAccountSource(instance.accountSource);
        setAllHistory(instance.syncRangeDays === -1);
        if (instance.syncRangeDays >= 1) setDays(String(instance.syncRangeDays));
        const reply = await plazaApi.replyConfig(instanceId).catch((e) => (console.warn(e), null));
        if (reply) {
          setAutoReply(reply.enabled);
          setRequirement(reply.aiReplyRequirement ?? '');
        }
      } catch {
        setLoadError(t('plaza.sync.loadConfigFailed'));
      } finally {
        setLoading(false);
      }
    })();
  }, [instanceId, t]);

  useEffect(() => {
    if (!platform) {
      setAccounts([]);
      return;
    }
    void managedAccounts(platform, true).then(setAccounts);
  }, [platform]);

  const chosen = accounts.find((a) => a.id === accountId) ?? null;
  const isOauth = platform === 'twitter' && (chosen?.source === 'oauth' || accountSource === 'x-oauth');
  const offered = editing
    ? accounts.filter((a) => a.id === accountId)
    : accounts.filter((a) => (a.online || a.source === 'oauth') && (!taken.includes(a.id) || a.id === accountId));

  const pickPlatform = (p: PlatformKey) => {
    setPlatform(platform === p ? null : p);
    setAccountId(null);
    setAccountSource(null);
  };
  const toggleAutoReply = (on: boolean) => {
    setAutoReply(on);
    if (on && !requirement.trim()) setRequirement(t('plaza.sync.templates.allround.content'));
  };
  const canSubmit = !!name.trim() && !!platform && !!accountId && !saving;
  const submit = async () => {
    if (!platform || !accountId) return;
    const config: PostSyncConfig = {
      name: name.trim(),
      platform: STORAGE_KEY[platform],
      accountId,
      syncRangeDays: syncRangeValue(allHistory, days),
      intervalMinutes: CYCLE_MINUTES,
    };
    if (platform === 'twitter') config.accountSource = isOauth ? 'x-oauth' : 'managed-db';
    if (!isOauth) {
      if (autoReply) config.commentReply = { enabled: true, aiReplyRequirement: requirement.trim() };
      else if (editing) config.commentReply = { enabled: false, aiReplyRequirement: '' };
    }
    setSaving(true);
    setSaveError(null);
    try {
      if (editing && instanceId) {
        await plazaApi.update(instanceId, config);
        toast.success(t('plaza.sync.updated'));
        onSaved?.();
      } else {
        const created = await plazaApi.create(config);
        toast.success(t('plaza.sync.created'));
        setName('');
        setPlatform(null);
        setAccountId(null);
        setAllHistory(false);
        setDays('7');
        setAutoReply(false);
        setRequirement('');
        onCreated?.(created);
      }
    } catch (e) {
      const text = errorText(e) || t('plaza.sync.saveFailed');
      setSaveError(text);
      toast.error(text);
    } finally {
      setSaving(false);
    }
  };

  if (loading) return <div className="plaza-page muted">{t('plaza.sync.loadingConfig')}</div>;
  if (loadError) return <div className="plaza-page plaza-error">{loadError}</div>;
  return (
    <div className="plaza-page plaza-form" data-testid="post-sync-form">
      <h2>{t('plaza.tools.postSync.label')}</h2>
      <div className="muted">{t('plaza.sync.description')}</div>
      <label className="plaza-label">{t('plaza.sync.name')}</label>
      <input data-testid="sync-name" value={name} placeholder={t('plaza.sync.namePlaceholder')} onChange={(e) => setName(e.target.value)} />
      <label className="plaza-label">{t('plaza.sync.platform')}</label>
      {editing && platform ? (
        <div>{platformName(platform, i18n.language)}</div>
      ) : (
        <div className="plaza-platforms">
          {PLATFORMS.map((p) => (
            <button key={p} type="button" data-platform={p} className={`chip ${platform === p ? 'active' : ''}`} aria-pressed={platform === p} onClick={() => pickPlatform(p)}>
              {platformName(p, i18n.language)}
            </button>
          ))}
        </div>
      )}
      {platform && (
        <>
          <label className="plaza-label">{t('plaza.sync.account')}</label>
          {offered.length === 0 ? (
            <div className="muted" data-testid="sync-no-accounts">
              {editing ? t('plaza.sync.noAccountsEdit') : t('plaza.sync.noAccountsCreate')}{' '}
              {editing && (
                <button type="button" className="link-btn" onClick={onAccounts}>
                  {t('plaza.publish.manage')}
                </button>
              )}
            </div>
          ) : (
            offered.map((a) => (
              <label key={`${a.source}:${a.id}`} className="plaza-account">
                <input
                  type="radio"
                  name="sync-account"
                  disabled={editing}
                  checked={accountId === a.id}
                  onChange={() => {
                    setAccountId(a.id);
                    setAccountSource(a.source === 'oauth' ? 'x-oauth' : null);
                  }}
                />
                {a.avatarUrl && <img src={a.avatarUrl} alt="" />}
                <span>{a.name}</span>
                {a.screenName && <span className="muted">@{a.screenName}</span>}
                {platform === 'twitter' && <span className="plaza-badge">{a.source === 'oauth' ? t('plaza.sync.oauth') : t('plaza.sync.bridge')}</span>}
                <span className={`plaza-badge tone-${a.online ? 'success' : 'warning'}`}>{a.online ? t('plaza.sync.online') : t('plaza.sync.offline')}</span>
              </label>
            ))
          )}
        </>
      )}
      {isOauth && (
        <div className="plaza-notice" data-testid="x-price-notice">
          <strong>{t('plaza.sync.priceTitle')}</strong>
          <div>
            {t('plaza.sync.priceRead')}: ${prices.ownedReadPerTweet.toFixed(3)} / {t('plaza.sync.priceUnit')}
          </div>
          <div className="muted">{t('plaza.sync.priceReadNote')}</div>
          <div className="muted">{t('plaza.sync.priceOnce')}</div>
          <div>
            {t('plaza.sync.pricePost')}: ${prices.postCreatePerTweet.toFixed(3)} / {t('plaza.sync.priceUnit')}; {t('plaza.sync.priceUrl')}: $
            {prices.postCreateWithUrlPerTweet.toFixed(3)}
          </div>
          <div className="muted">{t('plaza.sync.priceReply')}</div>
          <div className="muted">{t('plaza.sync.priceBalance')}</div>
        </div>
      )}
      <label className="plaza-label">
        {t('plaza.sync.range')} <span className="muted">{t('plaza.sync.rangeMax', { count: CYCLE_MAX })}</span>
      </label>
      <div className="plaza-row">
        <label>
          <input type="radio" name="sync-range" checked={!allHistory} onChange={() => (setAllHistory(false), setDays('7'))} /> {t('plaza.sync.recent')}
        </label>
        <input
          className="plaza-days"
          type="number"
          min={1}
          value={days}
          disabled={allHistory}
          onChange={(e) => setDays(e.target.value)}
          onBlur={() => setDays(String(syncRangeValue(false, days)))}
        />
        <span>{t('plaza.sync.days')}</span>
        <label>
          <input type="radio" name="sync-range" checked={allHistory} onChange={() => setAllHistory(true)} /> {t('plaza.sync.allHistory')}
        </label>
      </div>
      <label className="plaza-label plaza-row">
        <input type="checkbox" data-testid="sync-auto-reply" checked={autoReply && !isOauth} disabled={isOauth} onChange={(e) => toggleAutoReply(e.target.checked)} />
        {t('plaza.sync.autoReply')}
      </label>
      <div className="muted plaza-hint">{isOauth ? t('plaza.sync.autoReplyOauth') : t('plaza.sync.autoReplyHint')}</div>
      {autoReply && !isOauth && (
        <>
          <label className="plaza-label">{t('plaza.sync.requirement')}</label>
          <textarea rows={5} value={requirement} placeholder={t('plaza.sync.requirementPlaceholder')} onChange={(e) => setRequirement(e.target.value)} />
          <div className="plaza-row">
            {TEMPLATE_KEYS.map((key) => {
              const text = t(`plaza.sync.templates.${key}.content`);
              return (
                <button key={key} type="button" className={`chip ${requirement === text ? 'active' : ''}`} onClick={() => setRequirement(text)}>
                  {t(`plaza.sync.templates.${key}.label`)}
                </button>
              );
            })}
          </div>
          <div className="muted plaza-hint">{t('plaza.sync.perRound', { count: 10 })}</div>
        </>
      )}
      {saveError && <div className="plaza-error">{saveError}</div>}
      <div className="plaza-actions">
        {editing && (
          <button type="button" className="btn" onClick={onCancel}>
            {t('plaza.sync.cancel')}
          </button>
        )}
        <button type="button" className="btn primary" data-testid="sync-submit" disabled={!canSubmit} onClick={() => void submit()}>
          {saving ? t('plaza.sync.saving') : editing ? t('plaza.sync.save') : t('plaza.sync.create')}
        </button>
      </div>
    </div>
  );
}

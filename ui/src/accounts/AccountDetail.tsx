import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { useBlockingOverlay, useToast } from '../app/services';
import { invoke } from '../native/bridge';
import { ListenerManager } from '../native/events';
import { AccountAvatar } from './AccountsSidebar';
import { commandsFor, formatCount, formatTime, NO_BIO, type AccountItem } from './accountsModel';
import { XOAuthDialog } from './XOAuthDialog';

type Rec = Record<string, unknown>;
type Row = [string, ReactNode];
interface Detail {
  account: Rec;
  latestTrend: Rec | null;
}

const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);
const errorText = (e: unknown) => (e instanceof Error ? e.message : typeof e === 'string' ? e : '');

function Clamp({ value }: { value: string }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  if (value.length <= 80) return <>{value}</>;
  return (
    <>
      {open ? value : `${value.slice(0, 80)}…`}{' '}
      <button type="button" className="link-btn" onClick={() => setOpen(!open)}>
        {open ? t('accounts.collapse') : t('accounts.expand')}
      </button>
    </>
  );
}

function InfoGrid({ title, rows, testId }: { title: string; rows: Row[]; testId?: string }) {
  return (
    <section className="account-section" data-testid={testId}>
      <h3>{title}</h3>
      <dl className="account-grid">
        {rows.map(([label, value]) => (
          <div key={label} className="account-grid-row">
            <dt className="muted">{label}</dt>
            <dd>{typeof value === 'string' ? <Clamp value={value} /> : value}</dd>
          </div>
        ))}
      </dl>
    </section>
  );
}

/** The detail of one account in the centre pane, with its management actions. */
export function AccountDetail({
  item,
  onListsChanged,
  onClose,
}: {
  item: AccountItem | null;
  onListsChanged: () => Promise<void>;
  onClose: () => void;
}) {
  const { t, i18n } = useTranslation();
  const toast = useToast();
  const blocking = useBlockingOverlay();
  const [detail, setDetail] = useState<Detail | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [busy, setBusy] = useState(false);
  const [signingIn, setSigningIn] = useState(false);
  const current = useRef(0);
  const commands = item ? commandsFor(item) : null;
  const accountId = item?.accountId ?? null;
  const isX = item?.platform === 'twitter' && item.source !== 'x-oauth';
  const isOAuth = item?.source === 'x-oauth';

  const load = useCallback(async () => {
    if (!item || !commands) return;
    const ticket = ++current.current;
    setLoading(true);
    try {
      const got = await invoke<Detail | Rec>(commands.detail, { [commands.idKey]: item.accountId });
      if (ticket !== current.current) return;
      // The X OAuth detail is one flat record.
      setDetail(item.source === 'x-oauth' ? { account: got as Rec, latestTrend: null } : (got as Detail));
      setError(null);
    } catch (e) {
      if (ticket !== current.current) return;
      console.warn(`${commands.detail} failed`, e);
      setError(errorText(e) || t('accounts.loadFailed'));
    } finally {
      if (ticket === current.current) setLoading(false);
    }
  }, [item?.id]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    setDetail(null);
    setError(null);
    void load();
    if (!commands || !accountId) return;
    const listeners = new ListenerManager();
    void listeners.add<Rec>(commands.syncedEvent, (payload) => {
      if (payload?.[commands.idKey] === accountId) void load();
    });
    return () => {
      current.current += 1;
      listeners.dispose();
    };
  }, [item?.id]); // eslint-disable-line react-hooks/exhaustive-deps

  if (!item || !commands) {
    return (
      <div className="empty-state">
        <div className="empty-title">{t('accounts.x.noSelectionTitle')}</div>
        <div className="empty-hint">{t('accounts.x.noSelectionHint')}</div>
      </div>
    );
  }

  const account: Rec = detail?.account ?? item.record;
  const latest: Rec | null = detail?.latestTrend ?? (isOAuth ? item.record : null);
  const managed = detail ? account.isManaged === true : item.isManaged;
  const offline = item.badge.includes('offline');
  const count = (v: unknown) => formatCount(v, i18n.language);
  const bio = (v: unknown) => (v === NO_BIO ? t('accounts.noBio') : text(v) ?? '—');
  const statusLabel = managed ? t('accounts.currentlyManaged') : t('accounts.unmanaged');
  const id = item.accountId;

  const run = async (kind: 'add' | 'remove' | 'delete') => {
    if (kind !== 'add') {
      const answer = await toast.confirm(
        kind === 'remove'
          ? { title: t('accounts.removeConfirmTitle'), message: t('accounts.removeConfirmMessage'), confirmText: t('accounts.removeConfirm'), cancelText: t('common.cancel'), danger: true }
          : { title: t('accounts.deleteConfirmTitle'), message: t('accounts.deleteConfirmMessage'), confirmText: t('accounts.deleteConfirm'), cancelText: t('common.cancel'), danger: true },
      );
      if (answer !== true) return;
    }
    const blockText = { add: 'accounts.adding', remove: 'accounts.removing', delete: isX ? 'accounts.deletingX' : 'accounts.deleting' }[kind];
    const command = { add: commands.add, remove: commands.remove, delete: commands.del }[kind];
    setBusy(true);
    blocking.block(t(blockText));
    try {
      await invoke(command, { [commands.idKey]: id });
      if (kind === 'remove' && isX) await invoke('sync_vorizevovid_instances_now').catch((e) => console.warn('sync_vorizevovid_instances_now failed', e));
      await onListsChanged();
      toast.success(t({ add: 'accounts.added', remove: 'accounts.removed', delete: 'accounts.deleted' }[kind]));
      if (kind === 'delete' || (kind === 'remove' && isX)) onClose();
      else await load();
    } catch (e) {
      toast.error(errorText(e) || t({ add: 'accounts.addFailed', remove: 'accounts.removeFailed', delete: 'accounts.deleteFailed' }[kind]));
    } finally {
      blocking.unblock();
      setBusy(false);
    }
  };

  if (!detail && loading && !isOAuth) return <div className="empty-state muted">{t('accounts.loadingDetail')}</div>;
  if (isX && !detail && error) return <div className="empty-state">{error}</div>;

  let name = item.label;
  let second = item.description;
  let platformBadge: string | null = null;
  let basic: Row[] = [];
  let latestRows: Row[] | null = null;
  let disclaimer: string | null = null;
  const opt = (rows: (Row | null | false)[]) => rows.filter((r): r is Row => !!r);
  const instanceRows = (): Row[] =>
    opt([
      text(account.instanceId) ? [t('accounts.instanceId'), String(account.instanceId)] : null,
      text(account.instanceName) ? [t('accounts.browserExtension'), String(account.instanceName)] : null,
    ]);
  const connection: Row = [t('accounts.connectionStatus'), item.badge];
  const management: Row = [t('accounts.managementStatus'), statusLabel];
  const managedAt: Row = [t('accounts.managementTime'), formatTime(account.managedAt)];
  const updated: Row = [t('accounts.dataUpdateTime'), formatTime(latest?.createdAt)];

  if (isX) {
    name = text(latest?.displayName) ?? item.label;
    second = text(latest?.screenName) ? `@${latest?.screenName}` : item.description;
    basic = [
      [t('accounts.x.twitterId'), id],
      [t('accounts.managementStatus'), statusLabel],
      [t('accounts.instanceId'), text(account.instanceId) ?? '—'],
      [t('accounts.x.extensionName'), text(account.extensionName) ?? '—'],
      [t('accounts.managementTime'), formatTime(account.managedAt)],
      [t('accounts.x.unmanagementTime'), formatTime(account.unmanagedAt)],
      [t('accounts.x.updateTime'), formatTime(account.updatedAt)],
    ];
    latestRows = [
      [t('accounts.followers'), count(latest?.followersCount)],
      [t('accounts.following'), count(latest?.followingCount)],
      [t('accounts.x.tweets'), count(latest?.tweetCount)],
      [t('accounts.x.likes'), count(latest?.favouritesCount)],
      [t('accounts.x.listed'), count(latest?.listedCount)],
      [t('accounts.x.media'), count(latest?.mediaCount)],
      [t('accounts.x.lastOnline'), formatTime(latest?.lastOnlineTime)],
      [t('accounts.x.accountCreated'), formatTime(latest?.accountCreatedAt)],
      [t('accounts.bio'), bio(latest?.description)],
    ];
  } else if (isOAuth) {
    name = text(account.xDisplayName) ?? text(item.record.x_display_name) ?? item.label;
    second = text(account.xUsername) ? `@${account.xUsername}` : item.description;
    platformBadge = t('accounts.oauth.badge');
    basic = [
      [t('accounts.x.twitterId'), id],
      connection,
      management,
      [t('accounts.oauth.authorizedAt'), formatTime(account.authorizedAt ?? item.record.authorized_at)],
      managedAt,
      [t('accounts.oauth.latestSync'), formatTime(account.lastProfileSyncAt ?? item.record.last_profile_sync_at)],
    ];
    if ([account.followersCount, account.followingCount, account.tweetCount].some((v) => typeof v === 'number'))
      latestRows = [
        [t('accounts.followers'), count(account.followersCount)],
        [t('accounts.following'), count(account.followingCount)],
        [t('accounts.x.tweets'), count(account.tweetCount)],
        [t('accounts.x.listed'), count(account.listedCount)],
        [t('accounts.dataUpdateTime'), formatTime(account.trendUpdatedAt)],
      ];
    disclaimer = t('accounts.oauth.disclaimer');
  } else if (item.platform === 'xhs') {
    name = text(latest?.nickname) ?? text(account.nickname) ?? item.label;
    second = text(latest?.desc) ?? text(account.desc) ?? item.description;
    platformBadge = `${t('accounts.xhs.badge')}${text(account.redId) ? ` ${account.redId}` : ''}`;
    basic = opt([
      [t('accounts.xhs.userId'), id],
      text(account.redId) ? [t('accounts.xhs.redId'), String(account.redId)] : null,
      connection,
      management,
      ...instanceRows(),
      [t('accounts.ipLocation'), text(account.ipLocation) ?? '—'],
      managedAt,
    ]);
    latestRows = [
      [t('accounts.followers'), count(latest?.fansCount)],
      [t('accounts.following'), count(latest?.followsCount)],
      [t('accounts.xhs.likes'), count(latest?.likesCount)],
      updated,
    ];
    disclaimer = t('accounts.xhs.disclaimer');
  } else if (item.platform === 'instagram') {
    name = text(latest?.fullName) ?? text(latest?.username) ?? text(account.fullName) ?? text(account.username) ?? item.label;
    second = `@${text(account.username) ?? id}`;
    platformBadge = 'Instagram';
    basic = [[t('accounts.ig.userId'), id], connection, management, ...instanceRows(), managedAt];
    latestRows = [
      [t('accounts.followers'), count(latest?.followersCount)],
      [t('accounts.following'), count(latest?.followingCount)],
      [t('accounts.ig.posts'), count(latest?.mediaCount)],
      updated,
    ];
    disclaimer = t('accounts.ig.disclaimer');
  } else if (item.platform === 'douyin') {
    name = text(account.nickname) ?? item.label;
    second = text(account.shortId) ? t('accounts.douyin.shortIdLine', { id: account.shortId }) : item.description;
    platformBadge = '抖音';
    basic = opt([
      [t('accounts.douyin.uid'), id],
      text(account.shortId) ? [t('accounts.douyin.shortId'), String(account.shortId)] : null,
      text(account.secUid) ? ['sec_uid', String(account.secUid)] : null,
      connection,
      management,
      ...instanceRows(),
      managedAt,
    ]);
    latestRows = [
      [t('accounts.followers'), count(latest?.fansCount)],
      [t('accounts.following'), count(latest?.followsCount)],
      [t('accounts.likesReceived'), count(latest?.likeCount)],
      updated,
    ];
    disclaimer = '此账号通过抖音 VorizEvovid 浏览器扩展获取，独立于 Twitter 账号管理系统。';
  } else if (item.platform === 'tiktok') {
    name = text(account.nickname) ?? item.label;
    second = text(account.uniqueId) ? `@${account.uniqueId}` : item.description;
    platformBadge = 'TikTok';
    basic = opt([
      [t('accounts.tiktok.uid'), id],
      text(account.uniqueId) ? [t('accounts.tiktok.username'), String(account.uniqueId)] : null,
      text(account.secUid) ? ['sec_uid', String(account.secUid)] : null,
      account.verified === true ? [t('accounts.tiktok.verification'), t('accounts.tiktok.verified')] : null,
      connection,
      management,
      ...instanceRows(),
      managedAt,
    ]);
    latestRows = [
      [t('accounts.followers'), count(latest?.followerCount)],
      [t('accounts.following'), count(latest?.followingCount)],
      [t('accounts.likesReceived'), count(latest?.diggCount)],
      [t('accounts.tiktok.videos'), count(latest?.videoCount)],
      [t('accounts.tiktok.friends'), count(latest?.friendCount)],
      updated,
    ];
    disclaimer = '此账号通过 TikTok VorizEvovid 浏览器扩展获取，独立于 Twitter 账号管理系统。';
  } else if (item.platform === 'facebook') {
    name = text(account.displayName) ?? item.label;
    platformBadge = 'Facebook';
    basic = [[t('accounts.facebook.userId'), id], connection, management, ...instanceRows(), managedAt];
    if (latest && [latest.followerCount, latest.followingCount, latest.bio].some((v) => v !== null && v !== undefined))
      latestRows = [
        [t('accounts.followers'), count(latest.followerCount)],
        [t('accounts.following'), count(latest.followingCount)],
        [t('accounts.bio'), bio(latest.bio)],
      ];
    disclaimer = '此账号通过 Facebook VorizEvovid 浏览器扩展获取，独立于 Twitter 账号管理系统。';
  } else {
    name = text(account.nickname) ?? item.label;
    second = text(account.finderUsername) ?? text(account.sphUserId) ?? item.description;
    platformBadge = '视频号';
    basic = opt([
      ['视频号 ID', id],
      text(account.finderUsername) ? ['finderUsername', String(account.finderUsername)] : null,
      text(account.adminNickname) ? ['管理员', String(account.adminNickname)] : null,
      connection,
      management,
      ...instanceRows(),
      managedAt,
    ]);
    if (latest && [latest.fansCount, latest.feedsCount, latest.signature].some((v) => v !== null && v !== undefined))
      latestRows = [
        [t('accounts.followers'), count(latest.fansCount)],
        ['作品数', count(latest.feedsCount)],
        [t('accounts.bio'), bio(latest.signature)],
        updated,
      ];
    disclaimer = '此账号通过微信视频号 VorizEvovid 浏览器扩展获取，独立于 Twitter 账号管理系统。';
  }

  const avatar = text(latest?.avatarUrl) ?? text(account.avatarUrl) ?? item.avatarUrl;
  return (
    <div className="account-detail" data-testid="account-detail">
      <header className="account-header">
        <AccountAvatar url={avatar} label={name} size={56} />
        <div className="account-header-text">
          <div className="account-name">{name}</div>
          <div className="muted">{second}</div>
          <div className="account-badges">
            {platformBadge && <span className="badge">{platformBadge}</span>}
            {managed && <span className="badge badge-success">{t('accounts.currentlyManagedBadge')}</span>}
            {managed && isX && <span className="badge">{offline ? 'managed · offline' : 'managed · online'}</span>}
          </div>
        </div>
        {isOAuth && String(account.connectionStatus ?? item.record.connection_status) === 'reauth_required' && (
          <button type="button" className="btn btn-primary" data-testid="oauth-reauth" onClick={() => setSigningIn(true)}>
            {t('accounts.oauth.signInAgain')}
          </button>
        )}
        {!managed && !isOAuth && (
          <button type="button" className="btn btn-primary" data-testid="account-add" disabled={busy} onClick={() => void run('add')}>
            {busy ? t('accounts.processing') : t('accounts.addToManagement')}
          </button>
        )}
      </header>
      {signingIn && (
        <XOAuthDialog
          onClose={() => setSigningIn(false)}
          onConnected={() => {
            void onListsChanged();
            void load();
          }}
        />
      )}
      {error && !isX && <div className="muted account-error">{error}</div>}
      <InfoGrid title={t('accounts.basicInfo')} rows={basic} testId="account-basic" />
      {latestRows && <InfoGrid title={t('accounts.latestInfo')} rows={latestRows} testId="account-latest" />}
      {(managed || isOAuth) && (
        <section className="account-section account-actions">
          <h3>{t('accounts.managementActions')}</h3>
          {disclaimer && <p className="muted">{disclaimer}</p>}
          {isX && offline && <p className="muted">{t('accounts.x.offlineNote')}</p>}
          <div className="account-action-row">
            {managed && (
              <button type="button" className="btn" data-testid="account-remove" disabled={busy} onClick={() => void run('remove')}>
                {t('accounts.unmanage')}
              </button>
            )}
            <button type="button" className="btn btn-danger" data-testid="account-delete" disabled={busy} onClick={() => void run('delete')}>
              {t('accounts.deleteAccount')}
            </button>
          </div>
        </section>
      )}
    </div>
  );
}

/** The centre pane of the ACCOUNTS view without a selected account. */
export function AccountsHome({
  loading,
  anyManaged,
  instanceCount,
  onConfigure,
  onAskAi,
  onConnected,
}: {
  loading: boolean;
  anyManaged: boolean;
  instanceCount: number;
  onConfigure: () => void;
  onAskAi: () => void;
  onConnected: () => void;
}) {
  const { t } = useTranslation();
  const [connecting, setConnecting] = useState(false);
  if (loading) return null;
  const [title, hint] = anyManaged
    ? [t('accounts.home.workspaceTitle'), t('accounts.home.workspaceHint')]
    : instanceCount > 0
      ? [t('accounts.home.foundTitle'), t('accounts.home.foundHint')]
      : [t('accounts.home.noExtensionTitle'), t('accounts.home.noExtensionHint')];
  return (
    <div className="empty-state" data-testid="accounts-home">
      <div className="empty-title">{title}</div>
      <div className="empty-hint">{hint}</div>
      <div className="account-action-row">
        {!anyManaged && instanceCount === 0 && (
          <button type="button" className="btn" onClick={onConfigure}>
            {t('accounts.home.configure')}
          </button>
        )}
        <button type="button" className="btn" data-testid="oauth-connect" onClick={() => setConnecting(true)}>
          {t('accounts.oauth.dialogTitle')}
        </button>
        <button type="button" className="btn" onClick={onAskAi}>
          {t('accounts.home.askAi')}
        </button>
      </div>
      {connecting && <XOAuthDialog onClose={() => setConnecting(false)} onConnected={onConnected} />}
    </div>
  );
}

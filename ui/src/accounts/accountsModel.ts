// The accounts of the open workspace as the ACCOUNTS view shows them: the list records of every
// platform turned into sidebar items, grouped by platform and management state.

export type PlatformKey = 'twitter' | 'xhs' | 'instagram' | 'douyin' | 'tiktok' | 'facebook' | 'wechat_channels';
export type Status = 'online' | 'offline';
export type Group = 'managed' | 'unmanaged';

export interface PlatformInfo {
  key: PlatformKey;
  storageKey: string;
  shortCode: string;
  name: string;
  sources: string[];
  videoCover: boolean;
}

export const PLATFORMS: PlatformInfo[] = [
  { key: 'twitter', storageKey: 'twitter', shortCode: 'x', name: 'X Twitter', sources: ['managed-db', 'unmanaged-memory', 'x-oauth'], videoCover: false },
  { key: 'xhs', storageKey: 'xhs', shortCode: 'xhs', name: 'Xiaohongshu', sources: ['xhs-vorizevovid'], videoCover: true },
  { key: 'instagram', storageKey: 'ig', shortCode: 'ig', name: 'Instagram', sources: ['ig-vorizevovid'], videoCover: true },
  { key: 'douyin', storageKey: 'douyin', shortCode: 'dy', name: 'Douyin', sources: ['douyin-vorizevovid'], videoCover: true },
  { key: 'tiktok', storageKey: 'tiktok', shortCode: 'tt', name: 'TikTok', sources: ['tiktok-vorizevovid'], videoCover: true },
  { key: 'facebook', storageKey: 'facebook', shortCode: 'fb', name: 'Facebook', sources: ['facebook-vorizevovid'], videoCover: false },
  { key: 'wechat_channels', storageKey: 'wechat_channels', shortCode: 'sph', name: 'WeChat Channels', sources: ['wechat-channels-vorizevovid'], videoCover: true },
];

/** A platform name from anywhere in the UI as a key; null when unknown. */
export function normalizePlatform(name: string | null | undefined): PlatformKey | null {
  if (!name) return null;
  if (name === 'ig') return 'instagram';
  const byKey = PLATFORMS.find((p) => p.key === name);
  if (byKey) return byKey.key;
  return PLATFORMS.find((p) => p.shortCode === name)?.key ?? null;
}

export function platformOfSource(source: string): PlatformKey | null {
  return PLATFORMS.find((p) => p.sources.includes(source))?.key ?? null;
}

type Rec = Record<string, unknown>;
const str = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

/** The nine lists as the native commands deliver them. */
export interface AccountLists {
  xManaged: Rec[];
  xUnmanaged: Rec[];
  xOAuth: Rec[];
  xhs: Rec[];
  ig: Rec[];
  douyin: Rec[];
  tiktok: Rec[];
  facebook: Rec[];
  wechatChannels: Rec[];
}

export const EMPTY_LISTS: AccountLists = {
  xManaged: [],
  xUnmanaged: [],
  xOAuth: [],
  xhs: [],
  ig: [],
  douyin: [],
  tiktok: [],
  facebook: [],
  wechatChannels: [],
};

/** List name, command and the name its failure is logged under, in loading order. */
export const LIST_COMMANDS: [keyof AccountLists, string, string][] = [
  ['xManaged', 'get_managed_accounts', 'getManagedAccounts failed'],
  ['xUnmanaged', 'get_unmanaged_online_accounts', 'getUnmanagedOnlineAccounts failed'],
  ['xOAuth', 'get_x_oauth_accounts', 'getXOAuthAccounts failed'],
  ['xhs', 'get_xhs_accounts', 'getXhsAccounts failed'],
  ['ig', 'get_ig_accounts', 'getIgAccounts failed'],
  ['douyin', 'get_douyin_accounts', 'getDouyinAccounts failed'],
  ['tiktok', 'get_tiktok_accounts', 'getTikTokAccounts failed'],
  ['facebook', 'get_facebook_accounts', 'getFacebookAccounts failed'],
  ['wechatChannels', 'get_wechat_channels_accounts', 'getWechatChannelsAccounts failed'],
];

export interface AccountItem {
  id: string;
  accountId: string;
  label: string;
  description: string;
  badge: string;
  badgeTone: 'success' | 'warning' | 'default';
  group: Group;
  platform: PlatformKey;
  source: string;
  avatarUrl: string | null;
  isManaged: boolean;
  record: Rec;
}

const bridgeStatus = (v: unknown): Status => (v === 'online' ? 'online' : 'offline');
const oauthStatus = (v: unknown): string => (v === 'online' || v === 'reauth_required' ? v : 'offline');

function tone(status: string, managed: boolean): AccountItem['badgeTone'] {
  if (status !== 'online') return 'default';
  return managed ? 'success' : 'warning';
}

function item(
  prefix: string,
  platform: PlatformKey,
  accountId: string,
  label: string,
  description: string,
  badgePrefix: string,
  status: string,
  group: Group,
  source: string,
  avatar: unknown,
  record: Rec,
): AccountItem {
  const isManaged = group === 'managed';
  return {
    id: `${prefix}:${accountId}`,
    accountId,
    label,
    description,
    badge: `${badgePrefix} · ${status}`,
    badgeTone: tone(status, isManaged),
    group,
    platform,
    source,
    avatarUrl: str(avatar),
    isManaged,
    record,
  };
}

/** An X OAuth row as an X account record of the bridge list shape. */
export function oauthAsXAccount(r: Rec): Rec {
  return {
    twitterId: r.x_user_id,
    screenName: r.x_username,
    displayName: r.x_display_name,
    avatarUrl: r.x_avatar_url ?? null,
    isOnline: r.connection_status === 'online',
    canManage: true,
    isManaged: r.is_managed === true,
    connectionStatus: oauthStatus(r.connection_status),
    latestSnapshotAt: str(r.last_profile_sync_at) ?? str(r.last_used_at) ?? str(r.updated_at) ?? str(r.authorized_at),
    source: 'x-oauth',
  };
}

/** Every sidebar item, in the order X managed, X unmanaged, X OAuth, then the six platforms. */
export function buildItems(lists: AccountLists): AccountItem[] {
  const out: AccountItem[] = [];
  const x = (r: Rec, group: Group) => {
    const id = String(r.twitterId ?? '');
    const screen = str(r.screenName);
    const status: Status = r.connectionStatus === 'offline' ? 'offline' : 'online';
    out.push(item('lb', 'twitter', id, str(r.displayName) ?? screen ?? id, screen ? `@${screen}` : id, 'LB', status, group,
      String(r.source ?? (group === 'managed' ? 'managed-db' : 'unmanaged-memory')), r.avatarUrl, r));
  };
  lists.xManaged.forEach((r) => x(r, 'managed'));
  lists.xUnmanaged.forEach((r) => x(r, 'unmanaged'));
  for (const raw of lists.xOAuth) {
    const r = oauthAsXAccount(raw);
    const id = String(r.twitterId ?? '');
    const screen = str(r.screenName);
    out.push(item('oauth', 'twitter', id, str(r.displayName) ?? (screen ? `@${screen}` : id), screen ? `@${screen}` : id, 'X',
      String(r.connectionStatus), r.isManaged ? 'managed' : 'unmanaged', 'x-oauth', r.avatarUrl, { ...raw, ...r }));
  }
  const bridge = (
    rows: Rec[],
    prefix: string,
    platform: PlatformKey,
    idKey: string,
    badge: string,
    source: string,
    label: (r: Rec) => string | null,
    description: (r: Rec) => string | null,
  ) => {
    for (const r of rows) {
      const id = String(r[idKey] ?? '');
      out.push(item(prefix, platform, id, label(r) ?? id, description(r) ?? id, badge, bridgeStatus(r.connectionStatus),
        r.isManaged === true ? 'managed' : 'unmanaged', source, r.avatarUrl, r));
    }
  };
  bridge(lists.xhs, 'xhs', 'xhs', 'xhsUserId', 'XHS', 'xhs-vorizevovid', (r) => str(r.nickname), (r) => str(r.desc) ?? str(r.ipLocation));
  bridge(lists.ig, 'ig', 'instagram', 'igUserId', 'IG', 'ig-vorizevovid', (r) => str(r.fullName) ?? str(r.username), (r) => str(r.bio) ?? str(r.username));
  bridge(lists.douyin, 'douyin', 'douyin', 'douyinUserId', 'DY', 'douyin-vorizevovid', (r) => str(r.nickname), (r) => str(r.desc) ?? str(r.ipLocation));
  bridge(lists.tiktok, 'tiktok', 'tiktok', 'tiktokUserId', 'TT', 'tiktok-vorizevovid', (r) => str(r.nickname), (r) => str(r.uniqueId));
  bridge(lists.facebook, 'facebook', 'facebook', 'facebookUserId', 'FB', 'facebook-vorizevovid', (r) => str(r.displayName), () => null);
  bridge(lists.wechatChannels, 'wechat_channels', 'wechat_channels', 'sphUserId', 'SPH', 'wechat-channels-vorizevovid',
    (r) => str(r.nickname), (r) => str(r.adminNickname));
  return out;
}

export interface PlatformGroup {
  platform: PlatformKey;
  managed: AccountItem[];
  unmanaged: AccountItem[];
}

/** Items by platform in the sidebar's order; with `onlineOnly` every offline item is left out. */
export function groupItems(items: AccountItem[], onlineOnly: boolean): PlatformGroup[] {
  const shown = onlineOnly ? items.filter((i) => !i.badge.includes('offline')) : items;
  const groups: PlatformGroup[] = [];
  for (const p of PLATFORMS) {
    const mine = shown.filter((i) => (normalizePlatform(i.platform) ?? platformOfSource(i.source)) === p.key);
    if (mine.length === 0) continue;
    groups.push({ platform: p.key, managed: mine.filter((i) => i.group === 'managed'), unmanaged: mine.filter((i) => i.group === 'unmanaged') });
  }
  return groups;
}

/** A title longer than `max` characters shortened in the middle. */
export function shortenMiddle(title: string, max = 18): string {
  if (title.length <= max) return title;
  const keep = max - 3;
  const head = Math.ceil(keep / 2);
  return `${title.slice(0, head)}...${title.slice(title.length - (keep - head))}`;
}

/** The platform's own "no bio" text shown as the interface's. */
export const NO_BIO = '还没有简介';

/** Per-platform commands of one account; X through the bridge and X OAuth differ only in names. */
export interface PlatformCommands {
  idKey: string;
  detail: string;
  add: string;
  remove: string;
  del: string;
  syncedEvent: string;
}

export function commandsFor(item: Pick<AccountItem, 'source' | 'platform'>): PlatformCommands {
  if (item.source === 'x-oauth')
    return { idKey: 'twitterId', detail: 'get_x_oauth_account_detail', add: 'add_x_oauth_account_to_management', remove: 'remove_x_oauth_account_from_management', del: 'remove_x_oauth_account', syncedEvent: 'x-oauth-account-synced' };
  switch (item.platform) {
    case 'twitter':
      return { idKey: 'twitterId', detail: 'get_account_detail', add: 'add_account_to_management', remove: 'remove_account_from_management', del: 'delete_account_completely', syncedEvent: 'vorizevovid-account-synced' };
    case 'instagram':
      return platformCommands('ig', 'igUserId', 'ig-account-synced');
    case 'xhs':
      return platformCommands('xhs', 'xhsUserId', 'xhs-account-synced');
    case 'douyin':
      return platformCommands('douyin', 'douyinUserId', 'douyin-account-synced');
    case 'tiktok':
      return platformCommands('tiktok', 'tiktokUserId', 'tiktok-account-synced');
    case 'facebook':
      return platformCommands('facebook', 'facebookUserId', 'facebook-account-synced');
    default:
      return platformCommands('wechat_channels', 'sphUserId', 'wechat-channels-account-synced');
  }
}

function platformCommands(prefix: string, idKey: string, syncedEvent: string): PlatformCommands {
  return {
    idKey,
    detail: `get_${prefix}_account_detail`,
    add: `add_${prefix}_account_to_management`,
    remove: `remove_${prefix}_account_from_management`,
    del: `delete_${prefix}_account`,
    syncedEvent,
  };
}

/** Numbers with the language's grouping; "—" for anything else. */
export function formatCount(value: unknown, language: string): string {
  return typeof value === 'number' && Number.isFinite(value) ? value.toLocaleString(language) : '—';
}

/** "YYYY-MM-DD HH:MM:SS" in local time; "—" when empty, the raw text when unparsable. */
export function formatTime(value: unknown): string {
  if (typeof value !== 'string' || value === '') return '—';
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return value;
  const two = (n: number) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())} ${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}

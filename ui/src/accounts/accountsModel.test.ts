import { describe, expect, it } from 'vitest';
import { oauthErrorKey } from './XOAuthDialog';
import { buildItems, EMPTY_LISTS, formatTime, groupItems, normalizePlatform, shortenMiddle, type AccountLists } from './accountsModel';

const lists: AccountLists = {
  ...EMPTY_LISTS,
  xManaged: [{ twitterId: '1', screenName: 'alice', displayName: 'Alice', connectionStatus: 'offline', source: 'managed-db' }],
  xUnmanaged: [{ twitterId: '2', screenName: '', displayName: '', connectionStatus: 'online', source: 'unmanaged-memory' }],
  xOAuth: [{ x_user_id: '3', x_username: 'carol', x_display_name: '', connection_status: 'weird', is_managed: true, last_used_at: 't1' }],
  xhs: [{ xhsUserId: 'h1', nickname: null, desc: null, ipLocation: '浙江', isManaged: false, connectionStatus: 'online' }],
  ig: [{ igUserId: 'i1', username: 'ivy', fullName: null, bio: null, isManaged: true, connectionStatus: 'online' }],
  wechatChannels: [{ sphUserId: 's1', nickname: 'Sph', adminNickname: null, isManaged: true, connectionStatus: 'strange' }],
};

describe('account items', () => {
  it('take label, description, badge, group and tone by the rules of each source', () => {
    const items = buildItems(lists);
    const rows = items.map((i) => [i.id, i.label, i.description, i.badge, i.group, i.badgeTone]);
    expect(rows).toEqual([
      ['lb:1', 'Alice', '@alice', 'LB · offline', 'managed', 'default'],
      ['lb:2', '2', '2', 'LB · online', 'unmanaged', 'warning'],
      ['oauth:3', '@carol', '@carol', 'X · offline', 'managed', 'default'],
      ['xhs:h1', 'h1', '浙江', 'XHS · online', 'unmanaged', 'warning'],
      ['ig:i1', 'ivy', 'ivy', 'IG · online', 'managed', 'success'],
      ['wechat_channels:s1', 'Sph', 's1', 'SPH · offline', 'managed', 'default'],
    ]);
    expect(items[2].record.latestSnapshotAt).toBe('t1');
  });

  it('group by platform in sidebar order and hide offline ones on request', () => {
    const items = buildItems(lists);
    const summary = (online: boolean) =>
      groupItems(items, online).map((g) => `${g.platform}:${g.managed.length}/${g.unmanaged.length}`);
    expect(summary(false)).toEqual(['twitter:2/1', 'xhs:0/1', 'instagram:1/0', 'wechat_channels:1/0']);
    expect(summary(true)).toEqual(['twitter:0/1', 'xhs:0/1', 'instagram:1/0']);
  });
});

describe('helpers', () => {
  it.each([
    ['ig', 'instagram'],
    ['dy', 'douyin'],
    ['wechat_channels', 'wechat_channels'],
    ['myspace', null],
  ])('normalizes %s', (name, key) => expect(normalizePlatform(name)).toBe(key));

  it('shortens long titles in the middle and formats times', () => {
    expect(shortenMiddle('Short')).toBe('Short');
    expect(shortenMiddle('A very long platform group title')).toHaveLength(18);
    expect(formatTime('')).toBe('—');
    expect(formatTime('not a time')).toBe('not a time');
    expect(formatTime('2025-01-02T03:04:05Z')).toMatch(/^2025-01-0\d \d\d:04:05$/);
  });
});

describe('X sign-in errors', () => {
  it.each([
    ['x_api_credentials is not configured: client_id / client_secret is empty. Fill them in', 'accounts.oauth.errors.bothEmpty'],
    ['x_api_credentials is not configured: client_id is empty.', 'accounts.oauth.errors.idEmpty'],
    ['x_api_credentials 未配置：client_secret 为空', 'accounts.oauth.errors.secretEmpty'],
    ['Authorization state validation failed. Please start authorization again.', 'accounts.oauth.errors.stateMismatch'],
    ['The authorization state has expired. Please start authorization again.', 'accounts.oauth.errors.expired'],
    ['X token exchange failed: 400 Bad Request', null],
  ])('%s', (error, key) => expect(oauthErrorKey(error)).toBe(key));
});

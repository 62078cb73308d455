import { describe, expect, it } from 'vitest';
import {
  coverAllowed,
  coverRatioOff,
  issuesOf,
  mediaKind,
  normalizeAccount,
  pagerItems,
  publishInstruction,
  smallInterval,
  splitContent,
  stopReasonOf,
  syncRangeValue,
} from './toolPlazaModel';
import { plazaEn, plazaZh } from './texts';

function keys(value: unknown, prefix = ''): string[] {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return [prefix];
  return Object.entries(value).flatMap(([k, v]) => keys(v, prefix ? `${prefix}.${k}` : k));
}

describe('immediate publishing', () => {
  it('builds the instruction from its parts in order', () => {
    const media = publishInstruction({ content: '  ', mediaFiles: ['/m/a.mp4'], selectedPlatforms: ['twitter', 'xhs'], targets: [], coverPath: '/m/c.jpg' }, 'en-US');
    expect(media).toBe(
      'Please publish the attached media files to X Twitter, Xiaohongshu (no body text needed):\n\nAttached media files:\n- /m/a.mp4\n\n' +
        '[Video cover (specified by the user; put it into the cover_path field of xhs_payload / douyin_payload / tiktok_payload / ig_payload; X does not support custom covers — ignore)]\n/m/c.jpg',
    );
    const text = publishInstruction(
      { content: ' hello ', mediaFiles: [], selectedPlatforms: ['douyin'], targets: [{ platform: 'douyin', accountIds: ['d1', 'd2'] }] },
      'en-US',
    );
    expect(text).toBe(
      'Please publish the following content to Douyin:\n\n"""\nhello\n"""\n\n[Publish targets (use these account_ids directly; do not ask the user again)]\n' +
        '- Douyin: account_id = d1, d2 (use verbatim; do not add brackets or other symbols)',
    );
    expect(publishInstruction({ content: 'x', mediaFiles: [], selectedPlatforms: ['xhs', 'douyin'], targets: [] }, 'zh-CN')).toContain('小红书、抖音');
  });

  it('offers a cover for one video only and warns off 3:4', () => {
    expect(coverAllowed(['/a.MP4'], ['twitter', 'xhs'])).toBe(true);
    expect(coverAllowed(['/a.mp4'], ['twitter', 'facebook'])).toBe(false);
    expect(coverAllowed(['/a.mp4', '/b.png'], ['xhs'])).toBe(false);
    expect(coverAllowed(['/b.png'], ['xhs'])).toBe(false);
    expect(coverRatioOff(1000, 1500)).toBe(true);
    expect(coverRatioOff(900, 1200)).toBe(false);
  });

  it('puts video errors before image errors and keeps set errors apart', () => {
    const e = (platform_label: string, error: string) => ({ platform_label, error });
    const issues = issuesOf({
      items: [
        { path: '/a.png', image: { errors_by_platform: [e('X', 'too big')], warnings_by_platform: [e('XHS', 'crop')] }, video: { errors_by_platform: [e('TT', 'long')] } },
        { path: '/b.png', image: { errors_by_platform: [], warnings_by_platform: [] } },
      ],
      imageSetErrors: [e('IG', 'too many')],
      mediaSetErrors: [],
    });
    expect(issues.errors).toEqual({ '/a.png': ['TT：long', 'X：too big'] });
    expect(issues.warnings).toEqual({ '/a.png': ['XHS：crop'] });
    expect(issues.setErrors).toEqual(['IG：too many']);
  });
});

describe('post sync views', () => {
  it('derives the fixed cycle figures and the range sent', () => {
    expect([smallInterval('twitter'), smallInterval('ig'), smallInterval('facebook'), smallInterval('xhs')]).toEqual([24, 13, 12, 12]);
    expect([syncRangeValue(true, 7), syncRangeValue(false, '7'), syncRangeValue(false, ''), syncRangeValue(false, 0), syncRangeValue(false, '2.7')]).toEqual([-1, 7, 1, 1, 2]);
  });

  it('pages like the list footer', () => {
    expect(pagerItems(1, 3)).toEqual([1, 2, 3]);
    expect(pagerItems(5, 9)).toEqual([1, '…', 4, 5, 6, '…', 9]);
    expect(pagerItems(2, 9)).toEqual([1, 2, 3, 4, 5, '…', 9]);
    expect(pagerItems(8, 9)).toEqual([1, '…', 5, 6, 7, 8, 9]);
  });

  it('reads posts, stop reasons and media kinds', () => {
    expect(splitContent('Title\n\nBody\n\nmore')).toEqual({ title: 'Title', body: 'Body\n\nmore' });
    expect(splitContent(null)).toEqual({ title: '', body: '' });
    expect(stopReasonOf('{"stopReason":"No more posts"}')).toBe('No more posts');
    expect(stopReasonOf('not json')).toBeNull();
    expect(mediaKind('twitter', '["https://a/b.MP4?x"]', '{}')).toBe('video');
    expect(mediaKind('xhs', '["https://a/b.jpg"]', '{}')).toBe('image');
    expect(mediaKind('xhs', null, '{}')).toBeNull();
    expect(mediaKind('douyin', '["c"]', '{"isPicWord":true}')).toBe('image');
  });

  it('reads account rows of every platform', () => {
    expect(normalizeAccount({ xhsUserId: 'x1', nickname: '小茶', connectionStatus: 'online', isManaged: true })).toMatchObject({ id: 'x1', name: '小茶', online: true, managed: true });
    expect(normalizeAccount({ x_user_id: '9', x_username: 'tea', is_managed: true }, 'oauth')).toMatchObject({ id: '9', screenName: 'tea', source: 'oauth' });
    expect(normalizeAccount({ nickname: 'no id' })).toBeNull();
  });
});

describe('plaza texts', () => {
  it('has every key in both languages', () => {
    expect(keys(plazaZh).sort()).toEqual(keys(plazaEn).sort());
  });
});

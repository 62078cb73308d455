// The tool plaza's rules, free of React so they can be tested.

export const PLATFORMS = ['twitter', 'xhs', 'instagram', 'douyin', 'tiktok', 'facebook', 'wechat_channels'] as const;
export type PlatformKey = (typeof PLATFORMS)[number];

/** Storage key of a post-sync instance's platform ("ig" for Instagram). */
export const STORAGE_KEY: Record<PlatformKey, string> = {
  twitter: 'twitter',
  xhs: 'xhs',
  instagram: 'ig',
  douyin: 'douyin',
  tiktok: 'tiktok',
  facebook: 'facebook',
  wechat_channels: 'wechat_channels',
};
export const SHORT_CODE: Record<PlatformKey, string> = {
  twitter: 'x',
  xhs: 'xhs',
  instagram: 'ig',
  douyin: 'dy',
  tiktok: 'tt',
  facebook: 'fb',
  wechat_channels: 'sph',
};
export const PLATFORM_NAME_EN: Record<PlatformKey, string> = {
  twitter: 'X Twitter',
  xhs: 'Xiaohongshu',
  instagram: 'Instagram',
  douyin: 'Douyin',
  tiktok: 'TikTok',
  facebook: 'Facebook',
  wechat_channels: 'WeChat Channels',
};
export const PLATFORM_NAME_ZH: Record<PlatformKey, string> = {
  twitter: 'X 推特',
  xhs: '小红书',
  instagram: 'Instagram',
  douyin: '抖音',
  tiktok: 'TikTok',
  facebook: 'Facebook',
  wechat_channels: '视频号',
};
/** Platforms that take a custom video cover. */
export const COVER_PLATFORMS: PlatformKey[] = ['xhs', 'instagram', 'douyin', 'tiktok', 'wechat_channels'];

export function platformFromStorage(key: string): PlatformKey | null {
  if (key === 'ig') return 'instagram';
  return (PLATFORMS as readonly string[]).includes(key) ? (key as PlatformKey) : null;
}

export function platformName(key: PlatformKey, language: string): string {
  return language.startsWith('zh') ? PLATFORM_NAME_ZH[key] : PLATFORM_NAME_EN[key];
}

// ---- media ----
const IMAGE_EXT = ['jpg', 'jpeg', 'png', 'gif', 'webp', 'bmp'];
const VIDEO_EXT = ['mp4', 'mov', 'avi', 'mkv', 'webm'];
function extension(path: string): string {
  const name = fileName(path);
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}
export const isImage = (path: string) => IMAGE_EXT.includes(extension(path));
export const isVideo = (path: string) => VIDEO_EXT.includes(extension(path));
export function fileName(path: string): string {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return cut < 0 ? path : path.slice(cut + 1);
}

export interface LimitEntry {
  platform_label: string;
  error: string;
}
export interface LimitReport {
  items: { path: string; video?: { errors_by_platform: LimitEntry[] }; image?: { errors_by_platform: LimitEntry[]; warnings_by_platform: LimitEntry[] } }[];
  imageSetErrors: LimitEntry[];
  mediaSetErrors: LimitEntry[];
}
export interface FileIssues {
  errors: Record<string, string[]>;
  warnings: Record<string, string[]>;
  setErrors: string[];
}
const line = (e: LimitEntry) => `${e.platform_label}：${e.error}`;

/** Per file: its video errors then its image errors; its image warnings; then the set errors. */
export function issuesOf(report: LimitReport): FileIssues {
  const errors: Record<string, string[]> = {};
  const warnings: Record<string, string[]> = {};
  for (const item of report.items ?? []) {
    const e = [...(item.video?.errors_by_platform ?? []), ...(item.image?.errors_by_platform ?? [])].map(line);
    const w = (item.image?.warnings_by_platform ?? []).map(line);
    if (e.length) errors[item.path] = e;
    if (w.length) warnings[item.path] = w;
  }
  return { errors, warnings, setErrors: [...(report.imageSetErrors ?? []), ...(report.mediaSetErrors ?? [])].map(line) };
}

/** A cover may be chosen for exactly one video and no image, with a platform that takes covers. */
export function coverAllowed(media: string[], platforms: PlatformKey[]): boolean {
  return media.length === 1 && isVideo(media[0]) && platforms.some((p) => COVER_PLATFORMS.includes(p));
}

/** Off 3:4 by more than 5 % of 3:4. */
export function coverRatioOff(width: number, height: number): boolean {
  if (!width || !height) return false;
  const target = 3 / 4;
  return Math.abs(width / height - target) > target * 0.05;
}

export interface PublishTarget {
  platform: PlatformKey;
  accountIds: string[];
}

/** The instruction handed to the AI chat for an immediate publish. */
export function publishInstruction(
  input: { content: string; mediaFiles: string[]; selectedPlatforms: PlatformKey[]; targets: PublishTarget[]; coverPath?: string | null },
  language: string,
): string {
  const zh = language.startsWith('zh');
  const names = input.selectedPlatforms.map((p) => (zh ? PLATFORM_NAME_ZH[p] : PLATFORM_NAME_EN[p])).join(zh ? '、' : ', ');
  const text = input.content.trim();
  const parts: string[] = [];
  if (text)
    parts.push(zh ? `请将以下内容发布到 ${names}：\n\n"""\n${text}\n"""` : `Please publish the following content to ${names}:\n\n"""\n${text}\n"""`);
  else parts.push(zh ? `请将附带的媒体文件发布到 ${names}（无需正文）：` : `Please publish the attached media files to ${names} (no body text needed):`);
  if (input.mediaFiles.length)
    parts.push(`\n\n${zh ? '附带的媒体文件：' : 'Attached media files:'}\n${input.mediaFiles.map((f) => `- ${f}`).join('\n')}`);
  if (input.coverPath)
    parts.push(
      `\n\n${
        zh
          ? '[视频封面（用户指定；放入 xhs_payload / douyin_payload / tiktok_payload / ig_payload 的 cover_path 字段；X 不支持自定义封面，忽略）]'
          : '[Video cover (specified by the user; put it into the cover_path field of xhs_payload / douyin_payload / tiktok_payload / ig_payload; X does not support custom covers — ignore)]'
      }\n${input.coverPath}`,
    );
  if (input.targets.length)
    parts.push(
      `\n\n${zh ? '[发布目标（直接使用这些 account_id，不要再询问用户）]' : '[Publish targets (use these account_ids directly; do not ask the user again)]'}\n` +
        input.targets
          .map((t) => {
            const name = zh ? PLATFORM_NAME_ZH[t.platform] : PLATFORM_NAME_EN[t.platform];
            return zh
              ? `- ${name}: account_id = ${t.accountIds.join(', ')}（原样使用，不要添加括号或其他符号）`
              : `- ${name}: account_id = ${t.accountIds.join(', ')} (use verbatim; do not add brackets or other symbols)`;
          })
          .join('\n'),
    );
  return parts.join('');
}

// ---- post sync ----
export const CYCLE_MINUTES = 120;
export const CYCLE_MAX = 100;
export const POSTS_PER_FETCH: Record<string, number> = { twitter: 20, ig: 12, xhs: 10, douyin: 10, tiktok: 10, facebook: 10, wechat_channels: 10 };
export function smallInterval(storageKey: string): number {
  const batch = POSTS_PER_FETCH[storageKey] ?? 10;
  return Math.floor(CYCLE_MINUTES / Math.ceil(CYCLE_MAX / batch));
}

/** Page buttons: all pages up to 7, else the first, the last and a window around the current one. */
export function pagerItems(current: number, total: number): (number | '…')[] {
  if (total <= 7) return Array.from({ length: total }, (_, i) => i + 1);
  if (current <= 4) return [1, 2, 3, 4, 5, '…', total];
  if (current >= total - 3) return [1, '…', total - 4, total - 3, total - 2, total - 1, total];
  return [1, '…', current - 1, current, current + 1, '…', total];
}

/** The range sent: -1, or a whole number of at least 1. */
export function syncRangeValue(allHistory: boolean, days: number | string): number {
  if (allHistory) return -1;
  const n = Math.floor(Number(days));
  return Number.isFinite(n) && n >= 1 ? n : 1;
}

/** A post's title and body: split at the first blank line. */
export function splitContent(content: string | null | undefined): { title: string; body: string } {
  const text = content ?? '';
  const at = text.indexOf('\n\n');
  return at < 0 ? { title: text, body: '' } : { title: text.slice(0, at), body: text.slice(at + 2) };
}

export function stopReasonOf(rawOutput: string | null | undefined): string | null {
  if (!rawOutput) return null;
  try {
    const parsed = JSON.parse(rawOutput);
    return typeof parsed?.stopReason === 'string' ? parsed.stopReason : null;
  } catch {
    return null;
  }
}

export function mediaKind(storageKey: string, mediaUrls: string | null, rawData: string | null): 'video' | 'image' | null {
  let urls: string[] = [];
  try {
    const parsed = JSON.parse(mediaUrls ?? '[]');
    if (Array.isArray(parsed)) urls = parsed.filter((u) => typeof u === 'string');
  } catch {
    urls = [];
  }
  if (storageKey === 'douyin') {
    try {
      return JSON.parse(rawData ?? '{}')?.isPicWord ? 'image' : 'video';
    } catch {
      return 'video';
    }
  }
  if (urls.some((u) => /\.(mp4|mov|webm|m3u8)/i.test(u))) return 'video';
  return urls.length ? 'image' : null;
}

// ---- accounts ----
export interface PlazaAccount {
  id: string;
  name: string;
  screenName: string;
  avatarUrl: string | null;
  online: boolean;
  managed: boolean;
  source: 'bridge' | 'oauth';
}

/** One account row of any platform's list, whatever its key names. */
export function normalizeAccount(row: Record<string, unknown>, source: 'bridge' | 'oauth' = 'bridge'): PlazaAccount | null {
  const pick = (...keys: string[]) => {
    for (const k of keys) if (typeof row[k] === 'string' && row[k]) return row[k] as string;
    return '';
  };
  const idKey = Object.keys(row).find((k) => /UserId$|^twitterId$|^x_user_id$|^twitter_id$/.test(k));
  const id = idKey ? String(row[idKey] ?? '') : pick('id');
  if (!id) return null;
  const screenName = pick('screenName', 'screen_name', 'username', 'x_username', 'uniqueId', 'redId', 'finderUsername');
  const status = pick('connectionStatus', 'connection_status', 'status').toLowerCase();
  const managed = row.isManaged === true || row.is_managed === true || row.isManaged === 1 || row.is_managed === 1 || row.isManaged === undefined;
  return {
    id,
    name: pick('nickname', 'displayName', 'display_name', 'x_display_name', 'name', 'fullName') || screenName || id,
    screenName,
    avatarUrl: pick('avatarUrl', 'avatar_url', 'x_avatar_url', 'profileImageUrl') || null,
    online: status === 'online' || status === 'logged_in',
    managed,
    source,
  };
}

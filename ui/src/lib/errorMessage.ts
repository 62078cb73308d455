import type { TFunction } from 'i18next';

type T = TFunction | ((key: string, options?: Record<string, unknown>) => string);

const tr = (t: T, key: string, fallback: string, values?: Record<string, unknown>) =>
  (t as (k: string, o?: Record<string, unknown>) => string)(key, { defaultValue: fallback, ...values });

const PLATFORM_CODES: Record<string, string> = {
  x: 'X',
  twitter: 'X',
  ig: 'Instagram',
  instagram: 'Instagram',
  tiktok: 'TikTok',
  tt: 'TikTok',
  xhs: 'xiaohongshu',
  xiaohongshu: 'xiaohongshu',
  douyin: 'douyin',
  dy: 'douyin',
};

function platformName(t: T, code: string): string {
  const name = PLATFORM_CODES[code.toLowerCase()];
  if (!name) return code;
  if (name === 'xiaohongshu') return tr(t, 'platforms.xiaohongshu', '小红书');
  if (name === 'douyin') return tr(t, 'platforms.douyin', '抖音');
  return name;
}

function noTabText(t: T, rest: string): string | null {
  const lower = rest.toLowerCase();
  if (/no active x tab/.test(lower)) return tr(t, 'errors.noXTab', '未找到活动的 X 标签页。');
  if (/no instagram tab/.test(lower)) return tr(t, 'errors.noInstagramTab', '未找到 Instagram 标签页');
  if (/no (xiaohongshu|xhs) tab/.test(lower) || rest.includes('未找到小红书')) return tr(t, 'errors.noXhsTab', '未找到小红书标签页');
  if (/no douyin tab/.test(lower) || (lower.includes('account_offline') && lower.includes('douyin')))
    return tr(t, 'errors.noDouyinTab', '未找到抖音标签页');
  if (/no tiktok tab/.test(lower) || (lower.includes('account_offline') && lower.includes('tiktok')))
    return tr(t, 'errors.noTiktokTab', '未找到 TikTok 标签页');
  if (/no x tab/.test(lower)) return tr(t, 'errors.noXTab', '未找到活动的 X 标签页。');
  return null;
}

function has(lower: string, words: string[]): boolean {
  return words.some((w) => lower.includes(w));
}

/** Turns a native error into the message a user sees. */
export function friendlyError(t: T, error: unknown, fallback?: string): string {
  const raw =
    error instanceof Error ? error.message : typeof error === 'string' ? error : error == null ? '' : String(error);
  const text = raw.trim();
  if (!text) return fallback || tr(t, 'common.unknownError', '未知错误');
  const lower = text.toLowerCase();

  if (text.includes('VorizEvovid handle not available')) return tr(t, 'errors.bridgeUnavailable', 'VorizEvovid 服务不可用');
  if (text.includes('Failed to get instances')) {
    if (lower.includes('unable to connect') || text.includes('无法连接'))
      return tr(t, 'errors.bridgeConnectFailed', '无法连接到 VorizEvovid 服务');
    if (has(lower, ['timeout', 'timed out']) || text.includes('超时')) return tr(t, 'errors.bridgeTimeout', 'VorizEvovid 服务请求超时');
    return tr(t, 'errors.bridgeInstancesFailed', '获取 VorizEvovid 实例失败');
  }

  if (lower.includes('does not match the bound account') || text.includes('与绑定账号不匹配'))
    return tr(t, 'errors.accountMismatchOrSleep', '当前浏览器登录的账号与绑定账号不匹配，或页面已休眠。');
  if (lower.includes('not connected or not signed in') || text.includes('未连接或未登录'))
    return tr(t, 'errors.targetAccountNotConnected', '目标账号未连接或未登录。');
  const ext = /no connected (\w+) browser extension page/i.exec(text) ?? /没有已连接的\s*(\S+?)\s*浏览器扩展页面/.exec(text);
  if (ext) return tr(t, 'errors.noConnectedExtension', '没有已连接的 {{platform}} 浏览器扩展页面', { platform: platformName(t, ext[1]) });

  const isPublish = /(Publish failed|发布失败)\s*[(（:：]/.test(text);
  const isMediaUpload = lower.includes('media upload task');
  if (!isPublish && !isMediaUpload) {
    if (has(lower, ['error sending request', 'sendrequest', 'connect error', 'connection refused', 'dns error']))
      return tr(t, 'errors.aiNetwork', 'AI 服务网络连接失败，请检查网络或代理设置。');
    if (has(lower, ['401', 'unauthorized', 'invalid api key', 'invalid_api_key']))
      return tr(t, 'errors.aiAuth', 'AI 服务认证失败，请检查 API Key。');
    if (has(lower, ['429', 'rate limit', 'insufficient_quota', 'quota exceeded', 'insufficient balance']))
      return tr(t, 'errors.aiRateLimit', 'AI 服务额度不足或请求过于频繁，请稍后再试。');
    if (has(lower, ['service is too busy', 'service_unavailable', 'service unavailable', '503']))
      return tr(t, 'errors.aiServiceBusy', 'AI 服务繁忙，请稍后再试。');
    if (has(lower, ['500', '502', '504', 'internal server error', 'bad gateway']))
      return tr(t, 'errors.aiServerError', 'AI 服务出错，请稍后再试。');
    if (has(lower, ['timeout', 'timed out'])) return tr(t, 'errors.aiTimeout', 'AI 服务响应超时，请稍后再试。');
  }

  for (const marker of ['[raw error]', '[原始错误]']) {
    const at = text.indexOf(marker);
    if (at >= 0) {
      const head = text.slice(0, at).trim();
      if (head) return head;
    }
  }

  const parts: string[] = [];
  let rest = text;
  const publish = /^(Publish failed|发布失败)\s*[:：]\s*/.exec(rest);
  if (publish) {
    rest = rest.slice(publish[0].length);
    const code = /^([A-Za-z]+)\s*[:：]\s*/.exec(rest);
    if (code && PLATFORM_CODES[code[1].toLowerCase()] !== undefined) {
      parts.push(tr(t, 'errors.publishFailedWithPlatform', '发布失败（{{platform}}）', { platform: platformName(t, code[1]) }));
      rest = rest.slice(code[0].length);
    } else {
      parts.push(tr(t, 'errors.publishFailed', '发布失败'));
    }
  }
  rest = rest.replace(/^Query error:\s*/, '');
  if (/^Media upload task failed:\s*/.test(rest)) {
    parts.push(tr(t, 'errors.mediaUploadFailed', '媒体上传任务失败'));
    rest = rest.replace(/^Media upload task failed:\s*/, '');
  } else if (rest === 'Media upload task cancelled') {
    parts.push(tr(t, 'errors.mediaUploadCancelled', '媒体上传任务已取消'));
    rest = '';
  } else if (rest === 'Timed out polling the media upload task') {
    parts.push(tr(t, 'errors.mediaUploadPollTimeout', '媒体上传任务轮询超时'));
    rest = '';
  }
  if (rest) {
    const tab = noTabText(t, rest);
    if (tab) rest = tab;
    else if (/instagram.*rate.?limit|rate.?limit.*instagram/i.test(rest))
      rest = `${rest} ${tr(t, 'errors.instagramRateLimitHint', 'Instagram 限制了请求频率，请稍后再试。')}`;
    parts.push(rest);
  }
  return parts.join(tr(t, 'errors.partSeparator', '：'));
}

import { i18n } from '../i18n';
import { errorText } from '../native/bridge';
import { isConnectionError } from './connection';
import { friendlyError } from './errorMessage';
import { reportError } from './report';

// Native texts that name commands or arguments are for the log, not for the user.
const RAW_PATTERNS: [RegExp, string, string][] = [
  [/^Command .+? (is not available yet|not found|not allowed)/, 'errors.featureUnavailable', '此功能在当前版本中暂不可用。'],
  [/^invalid args `/, 'errors.invalidRequest', '请求无法处理，详细信息已写入日志。'],
];

/** The text a user sees for a failure, in the interface language; raw details go to the log. */
export function userError(error: unknown, fallback?: string): string {
  const raw = errorText(error).trim();
  const t = i18n.t.bind(i18n);
  if (isConnectionError(raw)) return t('errors.disconnected', '与 Rudevezivi 的连接已断开，正在重新连接…');
  for (const [pattern, key, zh] of RAW_PATTERNS)
    if (pattern.test(raw)) {
      void reportError('ui', 'A raw native error was replaced for the user', { error: raw }).catch(() => {});
      return t(key, zh);
    }
  return friendlyError(t, raw, fallback);
}

import { useCallback, useEffect, useState } from 'react';
import { userError } from '../lib/userError';
import { useTranslation } from 'react-i18next';
import { useToast } from '../app/services';
import { currentLanguage } from '../i18n';
import { compactNumber, exactNumber } from '../lib/format';
import { commands, type TokenUsageRow, type TokenUsageStats } from '../native/commands';

export const USAGE_TYPES = [
  'general',
  'data_block',
  'publish',
  'task_execution',
  'feishu',
  'comment_reply',
  'product_guide',
  'prompt_tool_creation',
  'media_generation',
  'monetize_planning',
  'animation_story',
];

const emptyRow = (sessionType: string): TokenUsageRow => ({
  sessionType,
  turns: 0,
  inputTokens: 0,
  outputTokens: 0,
  cacheCreationTokens: 0,
  cacheReadTokens: 0,
  totalTokens: 0,
});

/** Every known type in display order (zero rows included), then the unknown ones. */
export function usageRows(stats: TokenUsageStats): TokenUsageRow[] {
  const byType = new Map((stats.byType ?? []).map((r) => [r.sessionType, r]));
  const known = USAGE_TYPES.map((type) => byType.get(type) ?? emptyRow(type));
  const others = (stats.byType ?? []).filter((r) => !USAGE_TYPES.includes(r.sessionType));
  return [...known, ...others];
}

export function TokenUsagePage() {
  const { t } = useTranslation();
  const toast = useToast();
  const [stats, setStats] = useState<TokenUsageStats | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [resetting, setResetting] = useState(false);
  const locale = currentLanguage();

  const load = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      setStats(await commands.getTokenUsageStats(null));
    } catch (e) {
      setError(userError(e));
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => void load(), [load]);

  const typeLabel = (type: string) => t(`settings.tokenUsage.types.${type}`, type);

  const reset = async (type: string | null) => {
    const ok = await toast.confirm(
      type === null
        ? {
            title: t('settings.tokenUsage.resetAllTitle', '重置全部统计'),
            message: t('settings.tokenUsage.resetAllMessage', ''),
            danger: true,
            confirmText: t('settings.tokenUsage.reset', '重置'),
            cancelText: t('common.cancel', '取消'),
          }
        : {
            title: t('settings.tokenUsage.resetTypeTitle', '重置此类型'),
            message: t('settings.tokenUsage.resetTypeMessage', '', { type: typeLabel(type) }),
            danger: true,
            confirmText: t('settings.tokenUsage.reset', '重置'),
            cancelText: t('common.cancel', '取消'),
          },
    );
    if (ok !== true) return;
    setResetting(true);
    try {
      const count = await commands.resetTokenUsageStats(type);
      toast.success(t('settings.tokenUsage.resetDone', '重置完成，已删除 {{count}} 条记录', { count: Number(count) || 0 }));
      await load();
    } catch (e) {
      toast.error(userError(e));
    } finally {
      setResetting(false);
    }
  };

  const figure = (label: string, value: number) => (
    <div className="figure">
      <div className="figure-label">{label}</div>
      <div className="figure-value">{compactNumber(value)}</div>
      <div className="figure-exact mono">{exactNumber(value, locale)}</div>
    </div>
  );

  const rows = stats ? usageRows(stats) : [];
  const hasCache = !!stats && (stats.totalCacheCreationTokens > 0 || stats.totalCacheReadTokens > 0);

  return (
    <div className="page">
      <div className="page-head">
        <div>
          <h2 className="page-title">{t('settings.tokenUsage.title', 'Token 用量统计')}</h2>
          <p className="muted small">{t('settings.tokenUsage.description', '')}</p>
        </div>
        <span className="spacer" />
        <button className="btn btn-sm" onClick={() => void load()} disabled={loading}>
          {t('common.refresh', '刷新')}
        </button>
        <button className="btn btn-sm btn-danger-ghost" disabled={resetting || !stats || (stats.byType ?? []).length === 0} onClick={() => void reset(null)}>
          {resetting ? t('settings.tokenUsage.resetting', '重置中...') : t('settings.tokenUsage.resetAll', '全部重置')}
        </button>
      </div>
      {error && <div className="notice notice-error">{error}</div>}
      {loading && !stats && !error && <div className="muted">{t('common.loading', '加载中...')}</div>}
      {stats && (
        <>
          <div className="figures">
            {figure(t('settings.tokenUsage.total', '总 Token'), stats.totalTokens)}
            {figure(t('settings.tokenUsage.input', '输入'), stats.totalInputTokens)}
            {figure(t('settings.tokenUsage.output', '输出'), stats.totalOutputTokens)}
            {figure(t('settings.tokenUsage.turns', '轮次'), stats.totalTurns)}
          </div>
          {hasCache && (
            <div className="muted small cache-line">
              {t('settings.tokenUsage.cacheWrite', '缓存写入')}: {exactNumber(stats.totalCacheCreationTokens, locale)} ·{' '}
              {t('settings.tokenUsage.cacheRead', '缓存读取')}: {exactNumber(stats.totalCacheReadTokens, locale)}
            </div>
          )}
          <div className="usage-grid">
            {rows.map((row) => (
              <div key={row.sessionType} className="usage-card">
                <div className="usage-card-head">
                  <span className="usage-type">{typeLabel(row.sessionType)}</span>
                  {row.turns > 0 && (
                    <button className="link-btn usage-reset" disabled={resetting} onClick={() => void reset(row.sessionType)}>
                      {t('settings.tokenUsage.resetType', '重置')}
                    </button>
                  )}
                </div>
                <dl className="usage-stats">
                  <dt>{t('settings.tokenUsage.turns', '轮次')}</dt>
                  <dd>{compactNumber(row.turns)}</dd>
                  <dt>{t('settings.tokenUsage.input', '输入')}</dt>
                  <dd>{compactNumber(row.inputTokens)}</dd>
                  <dt>{t('settings.tokenUsage.output', '输出')}</dt>
                  <dd>{compactNumber(row.outputTokens)}</dd>
                  <dt>{t('settings.tokenUsage.cacheRead', '缓存读取')}</dt>
                  <dd>{compactNumber(row.cacheReadTokens)}</dd>
                </dl>
              </div>
            ))}
          </div>
        </>
      )}
    </div>
  );
}

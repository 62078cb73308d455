import { useCallback, useEffect, useState } from 'react';
import { userError } from '../lib/userError';
import { useTranslation } from 'react-i18next';
import { useToast } from '../app/services';
import { formatBytes } from '../lib/format';
import { listen, type Unlisten } from '../native/bridge';
import { commands, type CleanResult, type StorageSnapshot } from '../native/commands';

export function StoragePage() {
  const { t } = useTranslation();
  const toast = useToast();
  const [snapshot, setSnapshot] = useState<StorageSnapshot | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [progressPath, setProgressPath] = useState<string | null>(null);

  const load = useCallback(async () => {
    setError(null);
    try {
      setSnapshot(await commands.getStorageScanSnapshot());
    } catch (e) {
      setError(userError(e));
    } finally {
      setLoading(false);
    }
  }, []);
  useEffect(() => void load(), [load]);

  const scan = async () => {
    setBusy(t('settings.storage.scanning', '扫描中…'));
    setProgressPath(null);
    let unlisten: Unlisten | null = null;
    try {
      unlisten = await listen<{ scannedDirs?: number; currentPath?: string }>('storage-scan://progress', (p) => {
        setBusy(t('settings.storage.scannedDirs', '已扫描 {{count}} 个文件夹', { count: p?.scannedDirs ?? 0 }));
        setProgressPath(p?.currentPath ?? null);
      }).catch(() => null);
      setSnapshot(await commands.scanStorageUsage());
      setError(null);
    } catch (e) {
      toast.error(userError(e));
    } finally {
      unlisten?.();
      setBusy(null);
      setProgressPath(null);
    }
  };

  const clean = async (category: string | null) => {
    setBusy(t('settings.storage.cleaning', '清理中 {{done}}/{{total}}', { done: 0, total: 0 }));
    let unlisten: Unlisten | null = null;
    try {
      unlisten = await listen<{ done?: number; total?: number }>('storage-clean://progress', (p) =>
        setBusy(t('settings.storage.cleaning', '清理中 {{done}}/{{total}}', { done: p?.done ?? 0, total: p?.total ?? 0 })),
      ).catch(() => null);
      const result: CleanResult = category === null ? await commands.cleanAllStorage() : await commands.cleanStorageCategory(category);
      try {
        setSnapshot(await commands.getStorageScanSnapshot());
      } catch {
        if (result.removedCount > 0) toast.warning(t('settings.storage.statsStale', ''));
      }
      if (result.removedCount > 0) toast.success(t('settings.storage.freed', '已释放 {{size}}', { size: formatBytes(result.freedBytes) }));
      else if ((result.failed ?? []).length === 0 && (result.skipped ?? []).length === 0) toast.info(t('settings.storage.nothing', '没有可清理的内容'));
      const reasons = [...new Set((result.skipped ?? []).map((s) => s.reason))];
      if (reasons.length > 0) toast.warning(reasons.join('; '));
      if ((result.failed ?? []).length > 0)
        toast.error(`${t('settings.storage.failedItems', '{{count}} 项清理失败', { count: result.failed.length })}: ${result.failed[0].reason}`);
    } catch (e) {
      toast.error(userError(e));
    } finally {
      unlisten?.();
      setBusy(null);
    }
  };

  const disabled = busy !== null;
  return (
    <div className="page">
      <h2 className="page-title">{t('settings.storage.title', '存储空间')}</h2>
      <p className="muted small">{t('settings.storage.description', '')}</p>
      {loading && <div className="muted">{t('settings.storage.loading', '加载中…')}</div>}
      {error && <div className="notice notice-info">{error}</div>}
      {busy && (
        <div className="notice notice-info">
          <div>{busy}</div>
          {progressPath && <div className="mono small ellipsis">{progressPath}</div>}
        </div>
      )}
      {!loading && !error && !snapshot && (
        <div className="empty-inline">
          <p>{t('settings.storage.notScanned', '')}</p>
          <button className="btn btn-primary" disabled={disabled} onClick={() => void scan()}>
            {t('settings.storage.startScan', '开始扫描')}
          </button>
        </div>
      )}
      {snapshot && (
        <>
          <div className="figures">
            <div className="figure">
              <div className="figure-label">{t('settings.storage.appUsage', '应用占用')}</div>
              <div className="figure-value">{formatBytes(snapshot.totalBytes)}</div>
            </div>
            <div className="figure">
              <div className="figure-label">{t('settings.storage.reclaimable', '可回收')}</div>
              <div className="figure-value">{formatBytes(snapshot.reclaimableBytes)}</div>
            </div>
            <div className="figure">
              <div className="figure-label">{t('settings.storage.lastScanned', '上次扫描')}</div>
              <div className="figure-value figure-small">{new Date(snapshot.scannedAt * 1000).toLocaleString()}</div>
            </div>
          </div>
          {snapshot.stale && <div className="notice notice-warning">{t('settings.storage.stale', '')}</div>}
          <div className="section-label">{t('settings.storage.listTitle', '可回收（未被引用）')}</div>
          <div className="list">
            {snapshot.categories.map((c) => (
              <div key={c.key} className="list-row">
                <span className="grow">{t(`settings.storage.categories.${c.key}`, c.label)}</span>
                <span className="mono">{formatBytes(c.bytes)}</span>
                <span className="muted small">{t('settings.storage.items', '{{count}} 项', { count: c.count })}</span>
                <button className="btn btn-sm" disabled={disabled || (c.bytes <= 0 && c.count <= 0)} onClick={() => void clean(c.key)}>
                  {t('settings.storage.clear', '清理')}
                </button>
              </div>
            ))}
          </div>
          <div className="page-actions">
            <button className="btn" disabled={disabled} onClick={() => void scan()}>
              {t('settings.storage.rescan', '重新扫描')}
            </button>
            <button className="btn btn-primary" disabled={disabled || snapshot.reclaimableBytes <= 0} onClick={() => void clean(null)}>
              {t('settings.storage.clearAll', '全部清理')}
            </button>
          </div>
          {snapshot.warnings.length > 0 && (
            <details className="warnings">
              <summary>{t('settings.storage.warnings', '部分文件夹无法读取（{{count}}）', { count: snapshot.warnings.length })}</summary>
              <ul>
                {snapshot.warnings.map((w, i) => (
                  <li key={i} className="mono small">
                    {w}
                  </li>
                ))}
              </ul>
            </details>
          )}
        </>
      )}
    </div>
  );
}

import './accounts.css';
import { useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { buildItems, groupItems, NO_BIO, shortenMiddle, type AccountItem, type AccountLists } from './accountsModel';

export function AccountAvatar({ url, label, size = 28 }: { url: string | null; label: string; size?: number }) {
  const [failed, setFailed] = useState(false);
  const letter = (label.trim()[0] ?? '?').toUpperCase();
  return url && !failed ? (
    <img className="account-avatar" src={url} alt="" width={size} height={size} onError={() => setFailed(true)} />
  ) : (
    <span className="account-avatar account-avatar-letter" style={{ width: size, height: size }} aria-hidden="true">
      {letter}
    </span>
  );
}

function Row({ item, selected, onSelect }: { item: AccountItem; selected: boolean; onSelect: () => void }) {
  const { t } = useTranslation();
  const online = !item.badge.includes('offline');
  const description = item.description === NO_BIO ? t('accounts.noBio') : item.description;
  return (
    <li>
      <button type="button" className={`account-row ${selected ? 'selected' : ''}`} data-testid={`account-item-${item.id}`} onClick={onSelect}>
        <span className="account-row-avatar">
          <AccountAvatar url={item.avatarUrl} label={item.label} />
          <span className={`account-dot ${online ? 'online' : 'offline'}`} />
        </span>
        <span className="account-row-text">
          <span className="account-row-label">
            <span className="account-row-name">{item.label}</span>
            {!item.isManaged && <span className="account-tag">待接入</span>}
          </span>
          <span className="account-row-desc muted">{description}</span>
        </span>
        <span className={`badge account-badge tone-${item.badgeTone}`}>{item.badge}</span>
      </button>
    </li>
  );
}

function Fold({ title, count, children, testId }: { title: string; count?: number; children: React.ReactNode; testId?: string }) {
  const [open, setOpen] = useState(true);
  const label = count === undefined ? title : `${title} (${count})`;
  return (
    <div className="account-fold" data-testid={testId}>
      <button type="button" className="account-fold-title" aria-expanded={open} title={label} onClick={() => setOpen(!open)}>
        <span aria-hidden="true">{open ? '▾' : '▸'}</span> {count === undefined ? shortenMiddle(title) : `${shortenMiddle(title)} (${count})`}
      </button>
      {open && children}
    </div>
  );
}

/** The ACCOUNTS section of the sidebar: accounts by platform, managed and unmanaged apart. */
export function AccountsSidebar({
  lists,
  loading,
  selectedId,
  onSelect,
}: {
  lists: AccountLists;
  loading: boolean;
  selectedId: string | null;
  onSelect: (item: AccountItem) => void;
}) {
  const { t } = useTranslation();
  const [onlineOnly, setOnlineOnly] = useState(false);
  const items = useMemo(() => buildItems(lists), [lists]);
  const groups = useMemo(() => groupItems(items, onlineOnly), [items, onlineOnly]);
  if (loading) return <div className="accounts-empty muted">{t('accounts.loadingList')}</div>;
  return (
    <div className="accounts-sidebar" data-testid="accounts-sidebar">
      <label className="accounts-online-only">
        <input type="checkbox" className="switch" checked={onlineOnly} onChange={(e) => setOnlineOnly(e.target.checked)} />
        <span>{t('accounts.onlineOnly')}</span>
      </label>
      {groups.length === 0 && <div className="accounts-empty muted">{onlineOnly ? t('accounts.noOnline') : t('sidebar.accounts.empty')}</div>}
      {groups.map((g) => (
        <Fold key={g.platform} title={t(`accounts.platformGroup.${g.platform}`)} testId={`account-group-${g.platform}`}>
          {(['managed', 'unmanaged'] as const).map((kind) =>
            g[kind].length === 0 ? null : (
              <Fold key={kind} title={t(kind === 'managed' ? 'accounts.managedGroup' : 'accounts.unmanagedGroup')} count={g[kind].length}>
                <ul className="account-list">
                  {g[kind].map((i) => (
                    <Row key={i.id} item={i} selected={i.id === selectedId} onSelect={() => onSelect(i)} />
                  ))}
                </ul>
              </Fold>
            ),
          )}
        </Fold>
      ))}
    </div>
  );
}

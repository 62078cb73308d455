import { useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Modal } from '../app/Modal';
import { invoke, openWithSystem } from '../native/bridge';
import { AccountAvatar } from './AccountsSidebar';

/** A native sign-in failure as the dialog shows it; the first matching phrase decides. */
export function oauthErrorKey(error: string): string | null {
  const text = error.toLowerCase();
  const table: [string[], string][] = [
    [['client_id / client_secret is empty', 'client_id / client_secret 为空'], 'accounts.oauth.errors.bothEmpty'],
    [['client_id is empty', 'client_id 为空'], 'accounts.oauth.errors.idEmpty'],
    [['client_secret is empty', 'client_secret 为空'], 'accounts.oauth.errors.secretEmpty'],
    [['authorization state has expired', '授权状态已过期'], 'accounts.oauth.errors.expired'],
    [['authorization state validation failed', '授权状态校验失败'], 'accounts.oauth.errors.stateMismatch'],
    [['failed to read the authorization state', '读取授权状态失败'], 'accounts.oauth.errors.readState'],
    [['failed to save the authorization state', '保存授权状态失败'], 'accounts.oauth.errors.saveState'],
    [['failed to clear the authorization state', '清除授权状态失败'], 'accounts.oauth.errors.clearState'],
  ];
  return table.find(([phrases]) => phrases.some((p) => text.includes(p)))?.[1] ?? null;
}

type Phase = { kind: 'intro' } | { kind: 'waiting' } | { kind: 'done'; account: Record<string, unknown> } | { kind: 'failed'; error: string };

/** Connecting (or reconnecting) an X account through the browser. */
export function XOAuthDialog({ onClose, onConnected }: { onClose: () => void; onConnected: () => void }) {
  const { t } = useTranslation();
  const [phase, setPhase] = useState<Phase>({ kind: 'intro' });
  const cancelled = useRef(false);

  const signIn = async () => {
    cancelled.current = false;
    setPhase({ kind: 'waiting' });
    try {
      const started = await invoke<{ authUrl: string }>('start_x_oauth_flow');
      await openWithSystem(started.authUrl).catch(() => {});
      const result = await invoke<{ account: Record<string, unknown> }>('complete_x_oauth_flow');
      onConnected();
      if (!cancelled.current) setPhase({ kind: 'done', account: result.account });
    } catch (e) {
      if (cancelled.current) return;
      const text = e instanceof Error ? e.message : String(e);
      const key = oauthErrorKey(text);
      setPhase({ kind: 'failed', error: key ? t(key) : text });
    }
  };
  const cancelWaiting = async () => {
    cancelled.current = true;
    await invoke('cancel_x_oauth_flow').catch(() => {});
    onClose();
  };

  let title = t('accounts.oauth.dialogTitle');
  let body: React.ReactNode;
  let actions: React.ReactNode;
  if (phase.kind === 'intro') {
    body = (
      <>
        <h3>{t('accounts.oauth.introTitle')}</h3>
        <p>{t('accounts.oauth.introHint')}</p>
        <p className="muted">{t('accounts.oauth.introReturn')}</p>
      </>
    );
    actions = (
      <>
        <button type="button" className="btn" onClick={onClose}>{t('common.cancel')}</button>
        <button type="button" className="btn btn-primary" data-testid="oauth-sign-in" onClick={() => void signIn()}>{t('accounts.oauth.signIn')}</button>
      </>
    );
  } else if (phase.kind === 'waiting') {
    title = t('accounts.oauth.waitingTitle');
    body = (
      <>
        <h3>{t('accounts.oauth.waitingCallback')}</h3>
        <p>{t('accounts.oauth.waitingHint')}</p>
      </>
    );
    actions = <button type="button" className="btn" onClick={() => void cancelWaiting()}>{t('accounts.oauth.cancelWaiting')}</button>;
  } else if (phase.kind === 'done') {
    const a = phase.account;
    const name = String(a.x_display_name || a.x_username || '');
    title = t('accounts.oauth.successTitle');
    body = (
      <div className="account-header">
        <AccountAvatar url={typeof a.x_avatar_url === 'string' ? a.x_avatar_url : null} label={name} size={48} />
        <div>
          <div className="account-name">{name}</div>
          <div className="muted">@{String(a.x_username ?? '')}</div>
          <p>{t('accounts.oauth.successHint')}</p>
        </div>
      </div>
    );
    actions = <button type="button" className="btn btn-primary" onClick={onClose}>{t('accounts.oauth.finish')}</button>;
  } else {
    title = t('accounts.oauth.failedTitle');
    body = (
      <>
        <h3>{t('accounts.oauth.failedHint')}</h3>
        <p data-testid="oauth-error">{phase.error}</p>
      </>
    );
    actions = (
      <>
        <button type="button" className="btn" onClick={onClose}>{t('common.cancel')}</button>
        <button type="button" className="btn btn-primary" onClick={() => setPhase({ kind: 'intro' })}>{t('accounts.oauth.retry')}</button>
      </>
    );
  }
  return (
    <Modal title={title} onClose={phase.kind === 'waiting' ? () => void cancelWaiting() : onClose}>
      <div className="oauth-dialog">{body}</div>
      <div className="dialog-actions">{actions}</div>
    </Modal>
  );
}

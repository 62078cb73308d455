import { useCallback, useEffect, useRef, useState } from 'react';
import { ListenerManager } from '../native/events';
import { managedAccounts } from '../toolplaza/toolPlazaApi';
import type { PlatformKey } from '../toolplaza/toolPlazaModel';
import { BUTLER_PLATFORM_KEYS, type ButlerAccounts } from './butlerModel';

/** The accounts a butler may publish to: every platform's managed, online bridge accounts. */
export async function loadButlerAccounts(): Promise<ButlerAccounts> {
  const lists = await Promise.all(BUTLER_PLATFORM_KEYS.map((p) => managedAccounts(p as PlatformKey).catch(() => [])));
  const out: ButlerAccounts = {};
  BUTLER_PLATFORM_KEYS.forEach((p, i) => {
    out[p] = lists[i]
      .filter((a) => a.online && a.source === 'bridge')
      .map((a) => ({ accountId: a.id, screenName: a.screenName || a.id, displayName: a.name, avatarUrl: a.avatarUrl ?? undefined }));
  });
  return out;
}

/** Butler accounts, reloaded whenever the native side announces an account or instance change. */
export function useButlerAccounts(): ButlerAccounts {
  const [accounts, setAccounts] = useState<ButlerAccounts>({});
  const alive = useRef(true);
  const reload = useCallback(() => {
    void loadButlerAccounts().then((next) => alive.current && setAccounts(next));
  }, []);
  useEffect(() => {
    alive.current = true;
    reload();
    const listeners = new ListenerManager();
    for (const name of ['account-list-changed', 'vorizevovid-instances-changed', 'workspace-changed']) void listeners.add(name, reload);
    return () => {
      alive.current = false;
      listeners.dispose();
    };
  }, [reload]);
  return accounts;
}

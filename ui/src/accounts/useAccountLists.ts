import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '../native/bridge';
import { ListenerManager } from '../native/events';
import { EMPTY_LISTS, LIST_COMMANDS, type AccountLists } from './accountsModel';

export interface InstanceInfo {
  id: string;
  name: string;
  status: 'online' | 'connecting' | 'offline';
  screenName?: string;
  extensionName?: string;
}

/** The nine lists at once; a failing list is logged under its own name and counts as empty. */
export async function loadAccountLists(): Promise<AccountLists> {
  const results = await Promise.all(
    LIST_COMMANDS.map(async ([, command, failure]) => {
      try {
        const rows = await invoke<unknown>(command);
        return Array.isArray(rows) ? (rows as Record<string, unknown>[]) : [];
      } catch (error) {
        console.warn(failure, error);
        return [];
      }
    }),
  );
  const lists = { ...EMPTY_LISTS };
  LIST_COMMANDS.forEach(([key], index) => (lists[key] = results[index]));
  return lists;
}

function toInstance(raw: Record<string, unknown>): InstanceInfo {
  const text = (v: unknown) => (typeof v === 'string' && v !== '' ? v : undefined);
  const status = String(raw.status ?? '').toLowerCase();
  return {
    id: text(raw.instanceId) ?? text(raw.id) ?? 'unknown',
    name: text(raw.instanceName) ?? text(raw.extensionName) ?? text(raw.screen_name) ?? 'Unknown Instance',
    status: ['online', 'active', 'connected'].includes(status) ? 'online' : ['connecting', 'pending'].includes(status) ? 'connecting' : 'offline',
    screenName: text(raw.screen_name),
    extensionName: text(raw.extensionName),
  };
}

/** The account lists the shell keeps for the window: loaded at start, again three seconds later,
 * and silently whenever the native side announces a change or `reload` is called. */
export function useAccountLists() {
  const [lists, setLists] = useState<AccountLists>(EMPTY_LISTS);
  const [loading, setLoading] = useState(true);
  const [instances, setInstances] = useState<InstanceInfo[]>([]);
  const [instanceError, setInstanceError] = useState<string | null>(null);
  const alive = useRef(true);
  const reload = useCallback(async () => {
    const next = await loadAccountLists();
    if (alive.current) setLists(next);
  }, []);
  useEffect(() => {
    alive.current = true;
    void loadAccountLists().then((next) => {
      if (!alive.current) return;
      setLists(next);
      setLoading(false);
    });
    invoke<unknown>('get_instances')
      .then((rows) => {
        if (alive.current && Array.isArray(rows) && rows.length > 0) setInstances(rows.map((r) => toInstance(r as Record<string, unknown>)));
      })
      .catch(() => alive.current && setInstanceError('Failed to get instance status'));
    const later = window.setTimeout(() => void reload(), 3000);
    const listeners = new ListenerManager();
    const onChange = () => void reload();
    void listeners.add('account-list-changed', onChange);
    void listeners.add('vorizevovid-instances-changed', onChange);
    void listeners.add('workspace-changed', onChange);
    return () => {
      alive.current = false;
      window.clearTimeout(later);
      listeners.dispose();
    };
  }, [reload]);
  return { lists, loading, instances, instanceError, reload };
}

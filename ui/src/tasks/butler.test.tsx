import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { I18nextProvider } from 'react-i18next';
import { afterEach, describe, expect, it } from 'vitest';
import { UiServicesProvider } from '../app/services';
import { createI18n } from '../i18n';
import { ButlerDetail } from './ButlerDetail';
import { ButlerForm } from './ButlerForm';
import { accountChoices, allStale, buildButlerTargets, butlerTaskConfig, canSubmitButler, emptyButlerForm, runDuration, runSummary } from './butlerModel';
import { decodeButlerConfig, encodeButlerDescription, toExecution } from './tasksModel';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe('butler model', () => {
  const accounts = { twitter: [{ accountId: 'x1', screenName: 'me' }], instagram: [{ accountId: 'i1', screenName: 'pic' }] };
  const saved = { prompt: 'p', intervalMinutes: 60, targets: [{ platform: 'instagram', accounts: [{ accountId: 'i9', screenName: 'gone' }] }] };

  it('offers stale saved accounts after the online ones and saves them as unmanaged', () => {
    const choices = accountChoices('instagram', accounts, saved);
    expect(choices.map((c) => [c.accountId, !!c.stale])).toEqual([
      ['i1', false],
      ['i9', true],
    ]);
    const form = { ...emptyButlerForm(), butlerName: 'Daily', prompt: ' go ', selectedPlatforms: ['twitter', 'instagram', 'douyin'], selectedAccountIds: { twitter: ['x1'], instagram: ['i9', 'i1'] } };
    expect(canSubmitButler(form)).toBe(false); // douyin has no account
    const ready = { ...form, selectedPlatforms: ['twitter', 'instagram'] };
    expect(canSubmitButler(ready)).toBe(true);
    expect(canSubmitButler({ ...ready, intervalMinutes: 29 })).toBe(false);
    const targets = buildButlerTargets(ready, (p) => accountChoices(p, accounts, saved));
    expect(targets).toEqual([
      { platform: 'twitter', accounts: [{ accountId: 'x1', screenName: 'me' }] },
      { platform: 'instagram', accounts: [{ accountId: 'i9', screenName: 'gone', isManaged: false }, { accountId: 'i1', screenName: 'pic' }] },
    ]);
    const config = butlerTaskConfig('Daily ', { prompt: 'go', targets, intervalMinutes: 120 }, 'en-US');
    expect(config).toMatchObject({ name: '管家: Daily', type: 'scheduled', schedule_mode: 'interval', interval_seconds: 7200, tags: ['tool-plaza', 'butler'], execution_mode: 'ai_session' });
    expect(decodeButlerConfig(String(config.description))!.targets).toEqual(targets);
    expect(String(config.description)).not.toContain('(@gone)');
  });

  it('knows when every target is stale and words the history table', () => {
    expect(allStale(saved, accounts)).toBe(true);
    expect(allStale({ ...saved, targets: [] }, accounts)).toBe(true);
    expect(allStale({ ...saved, targets: [{ platform: 'twitter', accounts: [{ accountId: 'x1', screenName: 'me' }] }] }, accounts)).toBe(false);
    expect([runDuration(undefined), runDuration(42.7), runDuration(125)]).toEqual(['—', '42s', '2m 5s']);
    expect(runSummary(toExecution({ finalOutput: 'x'.repeat(81) }))).toBe(`${'x'.repeat(80)}...`);
    expect(runSummary(toExecution({ errorMessage: 'boom' }))).toBe('boom');
  });
});

const calls: { cmd: string; args: Record<string, unknown> }[] = [];
let detail: Record<string, unknown> | null = null;
window.__RUDEVEZIVI__ = {
  invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    if (cmd === 'create_task') return { id: 'b1', name: (args.config as { name: string }).name };
    if (cmd === 'get_task_detail') return detail;
    if (cmd === 'get_execution_history') return [];
    if (cmd === 'execute_task') return { id: 'e1', status: 'running' };
    throw `Command ${cmd} is not available yet`;
  },
  listen: async () => () => {},
  emit: async () => null,
} as never;

let root: Root;
let host: HTMLDivElement;
async function settle(ms = 0) {
  for (let i = 0; i < 3; i++) await act(async () => await new Promise((r) => setTimeout(r, ms)));
}
async function render(node: React.ReactNode) {
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => {
    root.render(
      <I18nextProvider i18n={createI18n('en-US')}>
        <UiServicesProvider onOpenAiSettings={() => {}}>{node}</UiServicesProvider>
      </I18nextProvider>,
    );
  });
  await settle();
}
const el = (id: string) => document.querySelector(`[data-testid=${id}]`) as HTMLElement;
async function click(node: HTMLElement) {
  await act(async () => node.click());
  await settle();
}
async function type(id: string, text: string) {
  const input = el(id) as HTMLInputElement | HTMLTextAreaElement;
  await act(async () => {
    const proto = input instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(input, text);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

describe('butler views', () => {
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
    sessionStorage.clear();
    calls.length = 0;
  });

  it('creates a butler as a scheduled AI task with its targets', async () => {
    const saved: string[] = [];
    await render(<ButlerForm accounts={{ twitter: [{ accountId: 'x1', screenName: 'me', displayName: 'Me' }] }} onSaved={(id) => saved.push(id)} />);
    expect((el('butler-save') as HTMLButtonElement).disabled).toBe(true);
    await type('butler-name', 'Daily');
    await type('butler-prompt', 'Tweet the news');
    await click(el('butler-platform-twitter'));
    await click(el('butler-accounts-twitter').querySelector('input[type=checkbox]') as HTMLElement);
    await type('butler-interval', '2000');
    await settle();
    await click(el('butler-save'));
    expect(calls.some((c) => c.cmd === 'create_task')).toBe(false); // above 1440 minutes
    await type('butler-interval', '90');
    await settle();
    await click(el('butler-save'));
    const create = calls.find((c) => c.cmd === 'create_task')!;
    expect(create.args.config).toMatchObject({ name: '管家: Daily', interval_seconds: 5400, tags: ['tool-plaza', 'butler'] });
    expect(String((create.args.config as { description: string }).description)).toContain('account_id = "x1" (@me)');
    expect(saved).toEqual(['b1']);
  });

  it('does not run a butler whose targets are all stale', async () => {
    const description = encodeButlerDescription({ prompt: 'p', intervalMinutes: 60, targets: [{ platform: 'twitter', accounts: [{ accountId: 'x9', screenName: 'old' }] }] }, 'en-US');
    detail = { task: { id: 'b1', name: '管家: Daily', executionMode: 'ai_session', type: 'scheduled', scheduleMode: 'interval', intervalSeconds: 3600, description, tags: ['tool-plaza', 'butler'], status: 'idle' }, statistics: {}, history: [] };
    await render(<ButlerDetail taskId="b1" accounts={{ twitter: [] }} onDeleted={() => {}} onManageAccounts={() => {}} />);
    expect(el('butler-targets').textContent).toContain('Expired, cannot publish');
    await click(el('butler-run'));
    expect(document.body.textContent).toContain('Publish Target Unmanaged or Stale');
    expect(calls.some((c) => c.cmd === 'execute_task')).toBe(false);
  });
});

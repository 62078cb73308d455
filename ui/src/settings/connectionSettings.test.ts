import { describe, expect, it } from 'vitest';
import { addressProblem, busiest, formatInterval, isMissingRulesError, msToMinutes, msToSeconds, positiveWhole, ruleLabel } from './connectionSettings';
import { isExpiredPermissionError, rememberAction } from '../chat/ChatInteraction';
import { pick } from '../lib/bilingual';

describe('connection settings', () => {
  it.each([
    ['127.0.0.1', '20086', null],
    ['  ', '20086', 'ip'],
    ['127.0.0.1', '0', 'port'],
    ['127.0.0.1', '70000', 'port'],
    ['127.0.0.1', '80.5', 'port'],
    ['127.0.0.1', '65535', null],
  ])('address %s:%s -> %s', (ip, port, problem) => {
    expect(addressProblem(ip, port)).toBe(problem);
  });

  it('converts stored times for the fields', () => {
    expect([msToSeconds(0), msToSeconds(1499), msToSeconds(1500), msToSeconds(300000)]).toEqual([1, 1, 2, 300]);
    expect([msToMinutes(1800000), msToMinutes(119999), msToMinutes(0)]).toEqual([30, 1, 1]);
    expect([positiveWhole('3'), positiveWhole('0'), positiveWhole('1.5'), positiveWhole('x')]).toEqual([3, null, null, null]);
    expect([formatInterval(120000), formatInterval(61000), formatInterval(1500), formatInterval(999)]).toEqual(['2m', '1m', '1s', '999ms']);
  });

  it('shows the busiest account of a rate-limit row', () => {
    const row = { action: 'x.follow', window1hMax: 5, window1dMax: 50, minIntervalMs: 0, accounts: [
      { accountId: 'a', current1h: 2, current1d: 40 },
      { accountId: 'b', current1h: 5, current1d: 10 },
    ] };
    expect(busiest(row)).toEqual({ hour: 5, day: 40 });
  });

  it('labels rules and reads a missing rules file as an empty list', () => {
    expect(ruleLabel({ tool_name: 'Bash', path_pattern: 'rm /ws/a', action: 'Allow' })).toBe('Bash (rm /ws/a)');
    expect(ruleLabel({ action: 'Deny' })).toBe('*');
    expect(isMissingRulesError('No such file or directory (os error 2)')).toBe(true);
    expect(isMissingRulesError('invalid type: expected a sequence of rules')).toBe(false);
  });
});

describe('permission answers', () => {
  it('maps remember scopes and recognises expired prompts', () => {
    expect(rememberAction('session')).toBe('allow_and_remember_session');
    expect(rememberAction('workspace')).toBe('allow_and_remember_workspace');
    expect(isExpiredPermissionError('Permission request not found: perm-1')).toBe(true);
    expect(isExpiredPermissionError('Permission request is no longer awaiting a decision')).toBe(true);
    expect(isExpiredPermissionError('Failed to save workspace rules')).toBe(false);
  });

  it('picks the text of the interface language', () => {
    expect(pick('zh-CN', '你好 {{name}}', 'Hello {{name}}', { name: 'A' })).toBe('你好 A');
    expect(pick('en-US', '你好', 'Hello {{missing}}')).toBe('Hello {{missing}}');
  });
});

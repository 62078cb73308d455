import { describe, expect, it } from 'vitest';
import { isAiConfigured, isAiNotConfiguredError, newCustomId, planConnectionTest, setupToConfig, testFailureText, validateSetup } from './aiConfig';

const p = (id: string) => ({ id, name: id, api_key: '', base_url: '', model: 'm', enabled: true, protocol: 'openai' });

describe('AI configured rule', () => {
  it('needs a provider whose id is the active one', () => {
    const cases: [unknown, boolean][] = [
      [null, false],
      [{ providers: [], active_provider: '' }, false],
      [{ providers: [p('a')], active_provider: 'b' }, false],
      [{ providers: [p('a')], active_provider: '' }, false],
      [{ providers: [p('a'), p('b')], active_provider: 'b' }, true],
      [{ providers: 'junk', active_provider: 'a' }, false],
    ];
    for (const [config, want] of cases) expect(isAiConfigured(config as never), JSON.stringify(config)).toBe(want);
  });
});

describe('AI set-up form', () => {
  const form = { name: ' My ', baseUrl: ' https://api.openai.com/v1 ', model: ' gpt-4o-mini ', apiKey: ' sk-1 ', protocol: 'openai' as const, effort: 'high' as const };

  it('validates name, model and key, with no key needed for a local model server', () => {
    expect(validateSetup({ ...form, name: ' ' }, true)).toBe('aiSetup.errors.nameRequired');
    expect(validateSetup({ ...form, name: ' ' }, false)).toBeNull();
    expect(validateSetup({ ...form, model: '' }, true)).toBe('aiSetup.errors.modelRequired');
    expect(validateSetup({ ...form, apiKey: '' }, true)).toBe('aiSetup.errors.apiKeyRequired');
    expect(validateSetup({ ...form, apiKey: '', baseUrl: 'http://localhost:11434/v1' }, true)).toBeNull();
    expect(validateSetup({ ...form, apiKey: '', baseUrl: 'http://127.0.0.1:11434' }, true)).toBeNull();
  });

  it('saves one trimmed, enabled provider as the active one', () => {
    const config = setupToConfig(form, 'custom-x');
    expect(config).toEqual({
      active_provider: 'custom-x',
      providers: [{ id: 'custom-x', name: 'My', api_key: 'sk-1', base_url: 'https://api.openai.com/v1', model: 'gpt-4o-mini', enabled: true, protocol: 'openai', effort_level: 'high' }],
    });
    expect(isAiConfigured(config)).toBe(true);
  });

  it('makes custom ids from time and six base-36 characters', () => {
    expect(newCustomId(1_700_000_000_000, () => 0.5)).toBe(`custom-${(1_700_000_000_000).toString(36)}-iiiiii`);
    expect(newCustomId()).toMatch(/^custom-[0-9a-z]+-[0-9a-z]{6}$/);
  });
});

describe('connection test plan', () => {
  it('builds the request per protocol', () => {
    const anthropic = planConnectionTest({ baseUrl: '', apiKey: 'k', model: 'm', protocol: 'anthropic' });
    expect(anthropic).toMatchObject({ kind: 'request', request: { url: 'https://api.anthropic.com/v1/messages' } });
    if (anthropic.kind === 'request') {
      expect(anthropic.request.headers).toMatchObject({ 'x-api-key': 'k', 'anthropic-version': '2023-06-01' });
      expect(anthropic.request.body).toMatchObject({ max_tokens: 16, messages: [{ role: 'user', content: 'hi' }] });
    }
    const openai = planConnectionTest({ baseUrl: 'https://api.deepseek.com///', apiKey: '', model: 'm', protocol: 'openai' });
    expect(openai).toMatchObject({ kind: 'request', request: { url: 'https://api.deepseek.com/v1/chat/completions' } });
    if (openai.kind === 'request') {
      expect(openai.request.headers.Authorization).toBeUndefined();
      expect(openai.request.body).toMatchObject({ max_completion_tokens: 16 });
    }
    const v1 = planConnectionTest({ baseUrl: 'https://api.openai.com/v1/', apiKey: 'k', model: 'm', protocol: 'openai' });
    expect(v1.kind === 'request' && v1.request.url).toBe('https://api.openai.com/v1/chat/completions');
  });

  it('refuses a protocol that does not match the address', () => {
    expect(planConnectionTest({ baseUrl: 'https://api.openai.com/v1', apiKey: 'k', model: 'm', protocol: 'anthropic' })).toEqual({
      kind: 'mismatch',
      key: 'aiConfiguration.test.protocolMismatchOpenai',
    });
    expect(planConnectionTest({ baseUrl: 'https://api.anthropic.com', apiKey: 'k', model: 'm', protocol: 'openai' })).toEqual({
      kind: 'mismatch',
      key: 'aiConfiguration.test.protocolMismatchAnthropic',
    });
  });

  it('reports error.message, then message, then the status', () => {
    expect(testFailureText(401, { error: { message: 'bad key' }, message: 'x' })).toBe('bad key');
    expect(testFailureText(404, { message: 'no model' })).toBe('no model');
    expect(testFailureText(502, 'html')).toBe('HTTP 502');
  });
});

describe('AI-not-configured errors', () => {
  it('matches the fixed and lower-cased patterns only', () => {
    expect(isAiNotConfiguredError('运行失败：AI Provider API Key 未配置')).toBe(true);
    expect(isAiNotConfiguredError('Error: No active provider configured')).toBe(true);
    expect(isAiNotConfiguredError('The AI PROVIDER IS NOT CONFIGURED')).toBe(true);
    expect(isAiNotConfiguredError('API key is empty')).toBe(true);
    expect(isAiNotConfiguredError('no active provider configured')).toBe(false);
    expect(isAiNotConfiguredError('Network error')).toBe(false);
  });
});

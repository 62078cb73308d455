import type { AiConfig, EffortLevel } from '../native/commands';

/** Configured: at least one provider and one of them is the active one. */
export function isAiConfigured(config: Pick<AiConfig, 'providers' | 'active_provider'> | null | undefined): boolean {
  if (!config || !Array.isArray(config.providers) || config.providers.length === 0) return false;
  return config.providers.some((p) => p && p.id === config.active_provider);
}

const BASE36 = '0123456789abcdefghijklmnopqrstuvwxyz';

export function newCustomId(now: number = Date.now(), random: () => number = Math.random): string {
  let suffix = '';
  for (let i = 0; i < 6; i++) suffix += BASE36[Math.floor(random() * 36) % 36];
  return `custom-${now.toString(36)}-${suffix}`;
}

/** A local model server (Ollama's default port) needs no API key. */
export function isLocalModelServer(baseUrl: string): boolean {
  return baseUrl.includes('localhost:11434') || baseUrl.includes('127.0.0.1:11434');
}

export type Protocol = 'openai' | 'anthropic';

export interface ProviderPreset {
  id: string;
  label: string;
  protocol: Protocol;
  baseUrl: string;
  model: string;
}

export const OPENAI_BASE_URL = 'https://api.openai.com/v1';
export const ANTHROPIC_BASE_URL = 'https://api.anthropic.com';

export const PROVIDER_PRESETS: ProviderPreset[] = [
  { id: 'openai', label: 'OpenAI', protocol: 'openai', baseUrl: OPENAI_BASE_URL, model: 'gpt-4o-mini' },
  { id: 'anthropic', label: 'Anthropic', protocol: 'anthropic', baseUrl: ANTHROPIC_BASE_URL, model: 'rurevo-sonnet-4-6' },
  {
    id: 'deepseek-openai',
    label: 'DeepSeek (OpenAI-compatible)',
    protocol: 'openai',
    baseUrl: 'https://api.deepseek.com',
    model: 'deepseek-v4-flash',
  },
  {
    id: 'deepseek-anthropic',
    label: 'DeepSeek (Anthropic-compatible)',
    protocol: 'anthropic',
    baseUrl: 'https://api.deepseek.com/anthropic',
    model: 'deepseek-v4-flash',
  },
];

export interface SetupForm {
  name: string;
  baseUrl: string;
  model: string;
  apiKey: string;
  protocol: Protocol;
  effort: EffortLevel;
}

/** The first failing rule as a translation key, or null. Name is only checked when saving. */
export function validateSetup(form: SetupForm, checkName: boolean): string | null {
  if (checkName && !form.name.trim()) return 'aiSetup.errors.nameRequired';
  if (!form.model.trim()) return 'aiSetup.errors.modelRequired';
  if (!form.apiKey.trim() && !isLocalModelServer(form.baseUrl)) return 'aiSetup.errors.apiKeyRequired';
  return null;
}

export function setupToConfig(form: SetupForm, id: string): AiConfig {
  return {
    active_provider: id,
    providers: [
      {
        id,
        name: form.name.trim(),
        api_key: form.apiKey.trim(),
        base_url: form.baseUrl.trim(),
        model: form.model.trim(),
        enabled: true,
        protocol: form.protocol,
        effort_level: form.effort,
      },
    ],
  };
}

export interface TestRequest {
  url: string;
  headers: Record<string, string>;
  body: Record<string, unknown>;
}

export type TestPlan = { kind: 'mismatch'; key: string } | { kind: 'request'; request: TestRequest };

function hostOf(url: string): string {
  try {
    return new URL(url).hostname.toLowerCase();
  } catch {
    return '';
  }
}

/** The single request of "Test Connection", or the protocol/address mismatch that stops it. */
export function planConnectionTest(form: Pick<SetupForm, 'baseUrl' | 'apiKey' | 'model' | 'protocol'>): TestPlan {
  let base = form.baseUrl.trim();
  if (!base) base = form.protocol === 'openai' ? OPENAI_BASE_URL : ANTHROPIC_BASE_URL;
  base = base.replace(/\/+$/, '');
  if (!base.endsWith('/v1')) base += '/v1';
  const host = hostOf(base);
  const isOpenAi = host === 'api.openai.com' || host === 'openai.com' || host.endsWith('.openai.com');
  const isAnthropic = host === 'api.anthropic.com' || host === 'anthropic.com' || host.endsWith('.anthropic.com');
  if (form.protocol === 'anthropic' && isOpenAi) return { kind: 'mismatch', key: 'aiConfiguration.test.protocolMismatchOpenai' };
  if (form.protocol === 'openai' && isAnthropic) return { kind: 'mismatch', key: 'aiConfiguration.test.protocolMismatchAnthropic' };
  const key = form.apiKey.trim();
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  const messages = [{ role: 'user', content: 'hi' }];
  if (form.protocol === 'anthropic') {
    if (key) {
      headers['x-api-key'] = key;
      headers['anthropic-version'] = '2023-06-01';
    }
    return { kind: 'request', request: { url: `${base}/messages`, headers, body: { model: form.model.trim(), max_tokens: 16, messages } } };
  }
  if (key) headers.Authorization = `Bearer ${key}`;
  return {
    kind: 'request',
    request: { url: `${base}/chat/completions`, headers, body: { model: form.model.trim(), max_completion_tokens: 16, messages } },
  };
}

/** The text shown for a non-2xx answer of the connection test. */
export function testFailureText(status: number, body: unknown): string {
  if (body && typeof body === 'object') {
    const b = body as { error?: { message?: unknown }; message?: unknown };
    if (b.error && typeof b.error.message === 'string' && b.error.message) return b.error.message;
    if (typeof b.message === 'string' && b.message) return b.message;
  }
  return `HTTP ${status}`;
}

// Error texts that mean "no usable model": they open the AI set-up dialog instead of a toast.
const AI_NOT_CONFIGURED_EXACT = [
  'AI Provider API Key 未配置',
  'AI Provider 未配置',
  'API Key 未填写',
  'Authentication error: No API key',
  'No active provider configured',
];
const AI_NOT_CONFIGURED_LOWER = ['ai provider is not configured', 'ai provider api key is not configured', 'api key is empty'];

export function isAiNotConfiguredError(message: string): boolean {
  if (AI_NOT_CONFIGURED_EXACT.some((p) => message.includes(p))) return true;
  const lower = message.toLowerCase();
  return AI_NOT_CONFIGURED_LOWER.some((p) => lower.includes(p));
}

// End-to-end run in Debian's Chromium: the built UI against the mock shell (always) and against
// the real application in --shell=browser mode (when RDZ_APP points at a built executable).
// Every run uses a temporary HOME. Screenshots go to ui/test-results/ (FAILED-*.png when a check fails).
// A fresh application home starts on the hosted relay entries, so the real app skips the AI set-up
// screen and its custom model is set up in the settings dialog; the mock starts unconfigured.
import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startMockShell } from './mock-shell.mjs';

const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const repoDir = resolve(uiDir, '..');
const distDir = join(uiDir, 'dist');
const resultsDir = join(uiDir, 'test-results');
const chromiumPath = process.env.RDZ_CHROMIUM ?? '/usr/bin/chromium';
const appPath = resolve(repoDir, process.env.RDZ_APP ?? 'build/rudevezivi');
const only = process.argv.includes('--mock') ? 'mock' : process.argv.includes('--app') ? 'app' : 'all';
const TIMEOUT = 15000;

const results = [];
// Set by the running scenario: a screenshot of the page when a check fails.
let onFailure = async () => {};
function record(status, name, note = '') {
  results.push({ status, name, note });
  console.log(`${status.padEnd(4)} ${name}${note ? ` — ${note}` : ''}`);
}
// Set by the running scenario: dismisses the port-conflict notice that appears when another
// application on this machine holds the extension bridge's ports (not what these checks test).
let dismissNotices = async () => {};
async function check(name, fn) {
  try {
    await dismissNotices().catch(() => {});
    await fn();
    record('PASS', name);
    return true;
  } catch (error) {
    record('FAIL', name, String(error?.message ?? error).split('\n')[0]);
    await onFailure(name).catch(() => {});
    return false;
  }
}
function expect(condition, message) {
  if (!condition) throw new Error(message);
}

if (!existsSync(join(distDir, 'index.html'))) {
  console.error('e2e: ui/dist is missing; run `npm run build` first');
  process.exit(1);
}
if (!existsSync(chromiumPath)) {
  console.log(`e2e: SKIPPED — no Chromium at ${chromiumPath} (set RDZ_CHROMIUM)`);
  process.exit(0);
}
mkdirSync(resultsDir, { recursive: true });

function tempHome() {
  const home = mkdtempSync(join(tmpdir(), 'rdz-e2e-home-'));
  for (const d of ['.config', '.local/share', '.cache', '.local/state']) mkdirSync(join(home, d), { recursive: true });
  return home;
}
function homeEnv(home) {
  return {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_STATE_HOME: join(home, '.local/state'),
  };
}

// The application in browser-shell mode; resolves once it printed its address.
function startApp(home) {
  return new Promise((resolvePromise, reject) => {
    const args = ['--shell=browser', '--no-open'];
    if (!process.env.RDZ_E2E_EMBEDDED) args.push(`--ui-dir=${distDir}`);
    const child = spawn(appPath, args, { env: homeEnv(home), stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`the application printed no address within 20 s: ${err.slice(-400)}`));
    }, 20000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = /Rudevezivi UI: (http:\/\/\S+)/.exec(out);
      if (match) {
        clearTimeout(timer);
        resolvePromise({
          url: match[1],
          stop: () =>
            new Promise((done) => {
              if (child.exitCode !== null) return done();
              const kill = setTimeout(() => child.kill('SIGKILL'), 5000);
              child.once('exit', () => {
                clearTimeout(kill);
                done();
              });
              child.kill('SIGTERM');
            }),
        });
      }
    });
    child.stderr.on('data', (chunk) => (err += chunk));
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the application exited with ${code}: ${err.slice(-400)}`));
    });
  });
}

// A model provider on loopback for "Test Connection": answers the chat-completions call, with CORS.
async function startFakeProvider() {
  const { createServer } = await import('node:http');
  const seen = [];
  const server = createServer((req, res) => {
    const cors = { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': '*', 'Access-Control-Allow-Methods': 'POST' };
    if (req.method === 'OPTIONS') return res.writeHead(204, cors).end();
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      seen.push({ url: req.url, auth: req.headers.authorization, body: JSON.parse(body || '{}') });
      const ok = req.headers.authorization === 'Bearer sk-e2e-test-key-0001';
      res.writeHead(ok ? 200 : 401, { ...cors, 'Content-Type': 'application/json' });
      res.end(JSON.stringify(ok ? { choices: [] } : { error: { message: 'invalid api key' } }));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { base: `http://127.0.0.1:${server.address().port}/v1`, seen, stop: () => new Promise((r) => server.close(r)) };
}

async function startMock(home) {
  return startMockShell({ distDir, stateFile: join(home, 'mock-state.json') });
}

async function browser(locale) {
  const profile = mkdtempSync(join(tmpdir(), 'rdz-e2e-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    locale,
    viewport: { width: 1320, height: 820 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync', `--lang=${locale}`],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  page.on('pageerror', (e) => console.log(`     page error: ${e.message}`));
  return {
    page,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
    },
  };
}

const invoke = (page, cmd, args = {}) =>
  page.evaluate(
    ([c, a]) =>
      window.__RUDEVEZIVI__.invoke(c, a).then(
        (ok) => ({ ok }),
        (err) => ({ err: String(err) }),
      ),
    [cmd, args],
  );
const shot = (page, target, name) => page.screenshot({ path: join(resultsDir, `${target}-${name}.png`) });
const visible = (page, text) => page.getByText(text, { exact: false }).first().waitFor({ state: 'visible', timeout: TIMEOUT });

async function scenario(target, start) {
  console.log(`\n== ${target} ==`);
  const home = tempHome();
  const workspaceDir = mkdtempSync(join(tmpdir(), 'rdz-e2e-ws-'));
  let shell = await start(home);
  let b = await browser('zh-CN');
  const { page } = b;
  onFailure = (name) => shot(page, target, `FAILED-${name.replace(/^\w+: /, '').replace(/[^a-z0-9]+/gi, '-')}`);
  dismissNotices = async () => {
    const notice = page.locator('.modal', { hasText: 'VorizEvovid' });
    if (await notice.isVisible()) await notice.locator('.dialog-actions .btn').first().click();
  };
  try {
    await page.goto(shell.url);
    // The stored language wins over the browser's; a fresh home's default follows the system locale.
    const stored = await invoke(page, 'get_preferences');
    if (stored.ok && stored.ok.language !== 'zh-CN') {
      await invoke(page, 'save_preferences', { preferences: { ...stored.ok, language: 'zh-CN' } });
      await page.reload();
    }
    // The AI set-up screen: Test Connection, then Save and Continue. True when the run ends here.
    const setupScreen = async () => {
      await check(`${target}: boots in Chinese on the AI set-up screen`, async () => {
        await visible(page, '配置 AI 服务');
        expect(await page.getByRole('button', { name: '保存并继续' }).isVisible(), 'save button missing');
        await shot(page, target, '01-ai-setup-zh');
      });

      const provider = await startFakeProvider();
      await check(`${target}: Test Connection talks to the provider from the page`, async () => {
        await page.locator('input[name=baseUrl]').fill(provider.base);
        await page.locator('input[name=apiKey]').fill('sk-wrong');
        await page.getByRole('button', { name: '测试连接' }).click();
        await visible(page, 'invalid api key');
        await page.locator('input[name=apiKey]').fill('sk-e2e-test-key-0001');
        await page.getByRole('button', { name: '测试连接' }).click();
        await visible(page, '连接成功');
        expect(provider.seen.at(-1).url === '/v1/chat/completions', `path ${provider.seen.at(-1).url}`);
        expect(provider.seen.at(-1).body.max_completion_tokens === 16, 'body');
        // Back to the preset's own address for the save below.
        await page.locator('select[name=provider]').selectOption('anthropic');
        await page.locator('select[name=provider]').selectOption('openai');
        expect((await page.locator('input[name=baseUrl]').inputValue()) === 'https://api.openai.com/v1', 'preset did not refill the address');
        await page.locator('input[name=apiKey]').fill('sk-e2e-test-key-0001');
      });
      await provider.stop();

      const probe = await invoke(page, 'get_ai_config');
      const aiCommands = !probe.err || !/not available yet|暂不可用/.test(probe.err);
      await page.locator('input[name=apiKey]').fill('sk-e2e-test-key-0001');
      await page.getByRole('button', { name: '保存并继续' }).click();
      if (!aiCommands) {
        await check(`${target}: a failed AI save is shown on the set-up screen`, async () => {
          await visible(page, '保存失败：');
          await shot(page, target, '02-ai-setup-save-failed');
        });
        record('SKIP', `${target}: AI set-up persistence and the screens behind it`, `get_ai_config answers "${probe.err}"`);
        await check(`${target}: theme switch through save_preferences + settings-changed`, async () => {
          const prefs = await invoke(page, 'get_preferences');
          expect(!prefs.err, `get_preferences: ${prefs.err}`);
          for (const theme of ['dark', 'light']) {
            const saved = await invoke(page, 'save_preferences', { preferences: { ...prefs.ok, theme } });
            expect(!saved.err, `save_preferences: ${saved.err}`);
            await invoke(page, 'plugin:event|emit', { event: 'settings-changed', payload: null });
            await page.waitForFunction((dark) => document.documentElement.classList.contains('dark') === dark, theme === 'dark', { timeout: TIMEOUT });
            await shot(page, target, `03-theme-${theme}`);
          }
        });
        await check(`${target}: boots in English once the preference says so`, async () => {
          const prefs = await invoke(page, 'get_preferences');
          await invoke(page, 'save_preferences', { preferences: { ...prefs.ok, language: 'en-US' } });
          await shell.stop();
          shell = await start(home);
          await page.goto(shell.url);
          await visible(page, 'Configure AI Service');
          await shot(page, target, '04-ai-setup-en');
        });
        await check(`${target}: UI errors reach the native log`, async () => {
          const r = await invoke(page, 'report_frontend_log', { payload: { level: 'warn', source: 'e2e', message: 'e2e probe' } });
          expect(!r.err, r.err);
        });
        return true;
      }

      await check(`${target}: AI set-up saves and leads to the workspace selector`, async () => {
        await visible(page, '打开工作区');
        await shot(page, target, '02-workspace-selector-zh');
      });
      return false;
    };

    // A fresh home: the mock shell has no provider yet and shows the AI set-up screen; the real
    // application answers with the hosted relay entries, the first one active, and goes straight on.
    const firstScreen = await Promise.race([
      visible(page, '配置 AI 服务').then(() => 'setup'),
      visible(page, '打开工作区').then(() => 'selector'),
    ]).catch(() => 'none');
    if (firstScreen === 'selector') {
      await check(`${target}: a fresh home starts on the hosted relay at the workspace selector in Chinese`, async () => {
        const config = await invoke(page, 'get_ai_config');
        expect(!config.err, `get_ai_config: ${config.err}`);
        const ids = config.ok.providers.map((p) => p.id);
        expect(ids.join(',') === 'rudevezivi-managed,rudevezivi-managed-flash', `providers ${ids.join(',')}`);
        expect(config.ok.active_provider === 'rudevezivi-managed', `active ${config.ok.active_provider}`);
        expect(config.ok.providers.every((p) => p.name.includes('平台托管') && p.api_key === ''), 'hosted entries');
        await shot(page, target, '02-workspace-selector-zh');
      });
      await check(`${target}: a custom text model is set up in the settings dialog`, async () => {
        // Straight from the selector, before any workspace is open.
        await page.locator('[data-testid=selector-open-settings]').click();
        await visible(page, '系统偏好');
        await page.locator('.settings-nav-item', { hasText: 'AI API 配置' }).click();
        await visible(page, 'Token 余额');
        await shot(page, target, '02b-settings-ai-hosted-zh');
        await page.getByRole('button', { name: '管理自定义模型' }).click();
        await page.locator('.provider-section', { hasText: '文本模型' }).getByRole('button', { name: '添加' }).click();
        const modal = page.locator('.modal');
        await modal.locator('input[name=name]').fill('OpenAI');
        await modal.locator('input[name=model]').fill('gpt-4o-mini');
        await modal.locator('input[name=base_url]').fill('https://api.openai.com/v1');
        await modal.locator('input[name=api_key]').fill('sk-e2e-test-key-0001');
        await modal.locator('select').first().selectOption('openai');
        await shot(page, target, '02c-custom-text-model-editor');
        await modal.getByRole('button', { name: '保存' }).click();
        await visible(page, '服务商已创建');
        await visible(page, 'gpt-4o-mini');
        await page.keyboard.press('Escape');
        await page.locator('.settings-nav-item').first().waitFor({ state: 'detached', timeout: TIMEOUT });
        expect(await page.locator('[data-testid=workspace-selector]').isVisible(), 'the selector is gone after the settings');
      });
    } else {
      const done = await setupScreen();
      if (done) return;
    }

    await check(`${target}: AI set-up is still there after a restart`, async () => {
      await shell.stop();
      shell = await start(home);
      await page.goto(shell.url);
      await visible(page, '打开工作区');
      expect(!(await page.getByText('配置 AI 服务').count()), 'the set-up screen came back');
      const config = await invoke(page, 'get_ai_config');
      const mine = config.ok.providers.find((p) => p.id === config.ok.active_provider);
      expect(mine && mine.name === 'OpenAI' && mine.model === 'gpt-4o-mini', 'saved provider is not the active one');
      // The real application never sends a stored key back in clear: only its masked form.
      if (target === 'app') expect(mine.api_key !== 'sk-e2e-test-key-0001' && mine.api_key.endsWith('0001'), `the key came back as ${mine.api_key}`);
      else expect(mine.api_key === 'sk-e2e-test-key-0001', 'the key does not come back');
      expect(config.ok.providers[0].id === 'rudevezivi-managed', 'hosted entries not in front');
      if (target === 'app') {
        const file = readFileSync(join(home, '.rudevezivi', 'settings.json'), 'utf8');
        expect(!file.includes('sk-e2e-test-key-0001'), 'the key is stored in the clear');
        expect(!JSON.parse(file).ai.providers.some((p) => p.id.startsWith('rudevezivi-managed')), 'hosted entries stored');
      }
    });

    const opened = await check(`${target}: opening a workspace shows the main layout`, async () => {
      await page.locator('input[name=workspacePath]').fill(workspaceDir);
      await page.getByRole('button', { name: '打开', exact: true }).click();
      await page.locator('.activity-bar').waitFor({ timeout: TIMEOUT });
      await visible(page, '详情工作区');
      await shot(page, target, '03-main-zh');
    });

    await check(`${target}: settings dialog switches language and theme`, async () => {
      if (opened) await page.locator('[data-testid=open-settings]').click();
      else await page.getByRole('button', { name: '设置' }).click();
      await visible(page, '系统偏好');
      await page.locator('#pref-language').selectOption('en-US');
      await page.locator('[data-theme-choice=dark]').click();
      expect(await page.evaluate(() => document.documentElement.classList.contains('dark')), 'theme preview not applied');
      await page.getByRole('button', { name: '保存设置' }).click();
      await visible(page, 'System Preferences');
      await page.locator('.toast-success').first().waitFor({ timeout: TIMEOUT });
      await shot(page, target, '04-settings-preferences-en-dark');
    });

    await check(`${target}: AI model settings show the saved provider`, async () => {
      await page.locator('.settings-nav-item', { hasText: 'AI API configuration' }).click();
      await visible(page, 'Text model');
      // The options arrive with get_ai_config; a missing one fails below with the list it saw.
      await page
        .locator('select[name=textModel] option', { hasText: 'OpenAI · gpt-4o-mini' })
        .waitFor({ state: 'attached', timeout: TIMEOUT })
        .catch(() => {});
      const options = await page.locator('select[name=textModel] option').allTextContents();
      expect(options.some((o) => o.startsWith('OpenAI · gpt-4o-mini')), `text models: ${options.join(', ')}`);
      await shot(page, target, '05-settings-ai-models');
      await page.getByRole('button', { name: 'Manage custom models' }).click();
      await visible(page, 'Custom models');
      await shot(page, target, '06-settings-custom-models');
    });

    const mediaProbe = await invoke(page, 'read_media_config');
    if (mediaProbe.err && /not available yet|暂不可用/.test(mediaProbe.err))
      record('SKIP', `${target}: a custom image model is added through the editor`, `read_media_config answers "${mediaProbe.err}"`);
    else await check(`${target}: a custom image model is added through the editor`, async () => {
      await page.locator('.provider-section', { hasText: 'Image model' }).getByRole('button', { name: 'Add' }).click();
      await page.locator('.modal input[name=name]').fill('Local SD');
      await page.locator('.modal input[type=radio]').nth(1).check();
      await page.locator('.modal input[name=base_url]').fill('http://127.0.0.1:7860');
      await page.locator('.modal').getByRole('button', { name: 'Save' }).click();
      await visible(page, 'Provider created');
      const media = await invoke(page, 'read_media_config');
      const added = media.ok.image_providers.find((e) => e.name === 'Local SD');
      expect(added && added.protocol === 'sdwebui' && media.ok.active_image_provider === added.id, 'image provider not saved as active');
      expect(media.ok.image_providers[0].id.startsWith('rudevezivi-managed'), 'managed entry not first');
      await shot(page, target, '06b-custom-image-model-added');
    });

    await check(`${target}: token usage page`, async () => {
      await page.locator('.settings-nav-item', { hasText: 'Token Usage' }).click();
      await visible(page, 'Token Usage Statistics');
      await shot(page, target, '07-settings-token-usage');
      await page.locator('.settings-nav-item', { hasText: 'Storage' }).click();
      await visible(page, 'Scans temporary files');
      await shot(page, target, '08-settings-storage');
    });

    await check(`${target}: language and theme survive a restart`, async () => {
      await page.keyboard.press('Escape');
      await shell.stop();
      shell = await start(home);
      await page.goto(shell.url);
      await page.waitForFunction(() => document.documentElement.classList.contains('dark'), null, { timeout: TIMEOUT });
      // The open workspace belongs to one run: a restart starts at the selector, which lists it.
      await visible(page, 'Open a workspace');
      await shot(page, target, '09-restart-en-dark');
      if (opened) {
        await page.locator('.recent-item', { hasText: workspaceDir }).click();
        await visible(page, 'Detail Workspace');
      }
    });

    await check(`${target}: a narrow window switches to the compact layout`, async () => {
      if (!opened) throw new Error('needs the main layout');
      await page.setViewportSize({ width: 1100, height: 760 });
      await page.locator('.drawer-btn').waitFor({ timeout: TIMEOUT });
      expect(!(await page.locator('.side-panel').isVisible()), 'side panel still docked');
      expect(!(await page.locator('.ai-panel').isVisible()), 'the AI panel opened by itself');
      await page.locator('.drawer-btn').click();
      await page.locator('.side-panel.side-drawer.open').waitFor({ timeout: TIMEOUT });
      await shot(page, target, '10-compact-drawer');
      await page.keyboard.press('Escape');
      await page.locator('.side-panel.side-drawer.open').waitFor({ state: 'detached', timeout: TIMEOUT });
      await page.setViewportSize({ width: 1320, height: 820 });
    });

    await check(`${target}: the close button asks before quitting`, async () => {
      if (!opened) throw new Error('needs the main layout');
      await page.getByRole('button', { name: 'Close', exact: true }).first().click();
      await visible(page, 'Close Rudevezivi?');
      await shot(page, target, '11-close-dialog');
      await page.getByRole('button', { name: 'Cancel' }).click();
    });
  } finally {
    await b.close();
    await shell.stop();
    rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
    rmSync(workspaceDir, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  }
}

if (only !== 'app') await scenario('mock', startMock);
if (only !== 'mock') {
  if (existsSync(appPath)) {
    await scenario('app', startApp);
    const { mediaScenario } = await import('./media.e2e.mjs');
    const setFailureShot = (fn) => (onFailure = fn);
    const setDismissNotices = (fn) => (dismissNotices = fn);
    await mediaScenario({ tempHome, startApp, browser, check, shot, visible, invoke, expect, setFailureShot, setDismissNotices, TIMEOUT });
  } else record('SKIP', 'app: real application', `no executable at ${appPath} (set RDZ_APP)`);
}

const failed = results.filter((r) => r.status === 'FAIL').length;
const skipped = results.filter((r) => r.status === 'SKIP').length;
console.log(`\ne2e: ${results.length - failed - skipped} passed, ${failed} failed, ${skipped} skipped; screenshots in ${resultsDir}`);
process.exit(failed ? 1 : 0);

// End-to-end: a user chats with the agent in the real application (--shell=browser, temporary HOME)
// through Debian's Chromium, against a loopback fake model that calls a tool and then answers. The
// streamed answer, the tool call and the request end reach the window; the conversation is in the
// workspace database and comes back after a restart; token usage is counted. Screenshots of the
// chat in English and Chinese land in ui/test-results/.
//   node src/chat/e2e/chat.e2e.mjs   (RDZ_APP: the executable; builds the UI first)
import { chromium } from 'playwright-core';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer as createNetServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeModel } from './fakeModel.mjs';

const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
const repoDir = resolve(uiDir, '..');
const appPath = resolve(repoDir, process.env.RDZ_APP ?? 'build/rudevezivi');
const chromiumPath = process.env.RDZ_CHROMIUM ?? '/usr/bin/chromium';
const TIMEOUT = 20000;

if (!existsSync(appPath)) {
  console.log(`chat e2e: SKIPPED — no application at ${appPath} (set RDZ_APP)`);
  process.exit(0);
}
if (!existsSync(chromiumPath)) {
  console.log(`chat e2e: SKIPPED — no Chromium at ${chromiumPath}`);
  process.exit(0);
}

const scratch = mkdtempSync(join(tmpdir(), 'rdz-chat-e2e-'));
const distDir = join(scratch, 'dist');
const shots = join(uiDir, 'test-results');
mkdirSync(shots, { recursive: true });
execFileSync(process.execPath, [join(uiDir, 'node_modules/vite/bin/vite.js'), 'build', '--outDir', distDir, '--emptyOutDir'], { cwd: uiDir, stdio: 'ignore' });
const home = join(scratch, 'home');
const workspace = join(scratch, 'ws');
mkdirSync(workspace, { recursive: true });
writeFileSync(join(workspace, 'launch.md'), 'The launch is planned for Friday at 10:00.');
for (const d of ['.config', '.cache', '.rudevezivi']) mkdirSync(join(home, d), { recursive: true });
// Free ports for the local bridge, so other runs on this machine do not collide with this one.
async function freePort() {
  const server = createNetServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}
const [wsPort, restPort] = [await freePort(), await freePort()];
writeFileSync(
  join(home, '.rudevezivi', 'settings.json'),
  JSON.stringify({
    version: 1,
    ui: { language: 'en-US', theme: 'dark', startup: 'workspace-selector' },
    ai: { active_provider: '', providers: [] },
    local_bridge: { endpoint: `http://127.0.0.1:${restPort}`, fern_crest_ws: { ip: '127.0.0.1', port: wsPort }, rest_api: { ip: '127.0.0.1', port: restPort }, timeout_ms: 5000, sync_interval_ms: 60000 },
  }),
);
const ANSWER = ['The launch ', 'is on Friday ', 'at 10:00.'];
const model = await startFakeModel({ readPath: join(workspace, 'launch.md'), answer: ANSWER });

function startApp() {
  return new Promise((resolvePromise, reject) => {
    const child = spawn(appPath, ['--shell=browser', '--no-open', `--ui-dir=${distDir}`], {
      env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_CACHE_HOME: join(home, '.cache'), RUDEVEZIVI_UPDATE_BASE_URL: 'http://127.0.0.1:1', RUDEVEZIVI_MODELS_URL: 'off' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    const timer = setTimeout(() => reject(new Error('the application printed no address')), 20000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = /Rudevezivi UI: (http:\/\/\S+)/.exec(out);
      if (match) {
        clearTimeout(timer);
        resolvePromise({ url: match[1], child });
      }
    });
    // The app logs to stderr: drain it, or the app stalls once the pipe is full.
    child.stderr.on('data', () => {});
    child.once('exit', (code) => reject(new Error(`the application exited with ${code}`)));
  });
}
async function stopApp(app) {
  app.child.removeAllListeners('exit');
  const gone = new Promise((r) => app.child.once('exit', r));
  app.child.kill('SIGTERM');
  await Promise.race([gone, new Promise((r) => setTimeout(r, 8000))]);
}

const results = [];
async function step(name, fn) {
  try {
    await fn();
    results.push(['PASS', name]);
    console.log(`PASS ${name}`);
  } catch (error) {
    results.push(['FAIL', name]);
    console.log(`FAIL ${name} — ${String(error?.message ?? error).split('\n')[0]}`);
    throw error;
  }
}
const expect = (ok, what) => {
  if (!ok) throw new Error(what);
};

let app = await startApp();
const context = await chromium.launchPersistentContext(join(scratch, 'profile'), {
  executablePath: chromiumPath,
  headless: true,
  viewport: { width: 1280, height: 800 },
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const page = context.pages()[0] ?? (await context.newPage());
const invoke = (cmd, args = {}) => page.evaluate(([c, a]) => window.__RUDEVEZIVI__.invoke(c, a), [cmd, args]);
const chat = () => page.locator('[data-testid=chat-panel]');

async function openApp(language) {
  await page.goto(app.url);
  await page.waitForFunction(() => !!window.__RUDEVEZIVI__, null, { timeout: TIMEOUT });
  const prefs = await invoke('get_preferences');
  await invoke('save_preferences', { preferences: { ...prefs, language } });
  await page.reload();
  await page.waitForFunction(() => !!window.__RUDEVEZIVI__, null, { timeout: TIMEOUT });
}
async function pickWorkspace() {
  const picker = page.locator('input[name=workspacePath]');
  const showPanel = page.getByRole('button', { name: /^(Show RudeveziviAI panel|显示 RudeveziviAI 面板)$/ });
  const first = await Promise.race([
    picker.waitFor({ timeout: TIMEOUT }).then(() => 'picker'),
    chat().waitFor({ timeout: TIMEOUT }).then(() => 'chat'),
    showPanel.first().waitFor({ timeout: TIMEOUT }).then(() => 'closed'),
  ]);
  if (first === 'picker') {
    await picker.fill(workspace);
    await page.locator('button', { hasText: /^(Open|打开)$/ }).first().click();
  }
  // The AI panel may start closed.
  const shown = await Promise.race([
    chat().waitFor({ timeout: TIMEOUT }).then(() => true),
    showPanel.first().waitFor({ timeout: TIMEOUT }).then(() => false),
  ]);
  if (!shown) await showPanel.first().click();
  await chat().waitFor({ timeout: TIMEOUT });
}

let sessionId;
try {
  await openApp('en-US');
  await invoke('save_ai_config', {
    config: {
      providers: [{ id: 'fake', name: 'Fake model', api_key: 'sk-e2e', base_url: model.url, model: 'fake-model', enabled: true, protocol: 'anthropic', effort_level: 'medium' }],
      active_provider: 'fake',
      managed_effort_level: 'medium',
    },
  });
  await page.reload();

  await step('the chat panel shows beside the workspace', pickWorkspace);

  const seen = [];
  await page.exposeFunction('__chatSeen', (name, payload) => seen.push({ name, payload }));
  await page.evaluate(() => {
    for (const name of ['message-chunk', 'tool-call-start', 'tool-call-end', 'ai-request-end', 'ai-status-changed'])
      window.__RUDEVEZIVI__.listen(name, (e) => window.__chatSeen(name, e.payload));
  });

  await step('a message streams an answer after a tool call', async () => {
    await chat().locator('textarea').fill('When is the launch?');
    await chat().locator('textarea').press('Enter');
    await chat().locator('[data-testid=chat-user-message]', { hasText: 'When is the launch?' }).waitFor({ timeout: TIMEOUT });
    await chat().locator('[data-testid=chat-tool-call]', { hasText: 'Read' }).waitFor({ timeout: TIMEOUT });
    await chat().locator('[data-testid=chat-assistant-message]', { hasText: 'The launch is on Friday at 10:00.' }).waitFor({ timeout: TIMEOUT });
    await chat().locator('[data-testid=chat-tool-call]', { hasText: 'Done' }).waitFor({ timeout: TIMEOUT });
  });

  await step('chunks, tool start and end and the request end reached the window', async () => {
    const deadline = Date.now() + TIMEOUT;
    while (!seen.some((e) => e.name === 'ai-request-end') && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    const names = seen.map((e) => e.name);
    for (const n of ['message-chunk', 'tool-call-start', 'tool-call-end', 'ai-request-end']) expect(names.includes(n), `no ${n} event`);
    const endEvent = seen.find((e) => e.name === 'ai-request-end').payload;
    expect(endEvent.result === 'success', `request ended ${endEvent.result}`);
    sessionId = endEvent.session_id;
    expect(names.indexOf('tool-call-start') < names.lastIndexOf('message-chunk'), 'the answer came before the tool');
    const streamed = seen.filter((e) => e.name === 'message-chunk').map((e) => e.payload.chunk).join('');
    expect(streamed === ANSWER.join(''), `streamed "${streamed}"`);
    expect(model.seen.length === 2 && JSON.stringify(model.seen[1].body).includes('planned for Friday'), 'the model never saw the tool result');
  });

  await step('token usage is counted', async () => {
    const stats = await invoke('get_token_usage_stats', {});
    expect(stats.totalInputTokens === 84 && stats.totalOutputTokens === 18 && stats.totalTurns === 1, `stats ${JSON.stringify(stats)}`);
  });
  await page.screenshot({ path: join(shots, 'chat-en.png') });

  await step('the conversation is there after a restart, in Chinese', async () => {
    await stopApp(app);
    app = await startApp();
    await openApp('zh-CN');
    await pickWorkspace();
    await chat().getByRole('button', { name: '会话历史' }).click();
    await chat().locator('[data-testid=chat-history] [role=listitem]').first().click();
    await chat().locator('[data-testid=chat-user-message]', { hasText: 'When is the launch?' }).waitFor({ timeout: TIMEOUT });
    await chat().locator('[data-testid=chat-assistant-message]', { hasText: 'The launch is on Friday at 10:00.' }).waitFor({ timeout: TIMEOUT });
    await chat().locator('[data-testid=chat-tool-call]', { hasText: '完成' }).waitFor({ timeout: TIMEOUT });
    const loaded = await invoke('load_ai_session', { workingDir: workspace, sessionId });
    expect(loaded.messages.length === 2 && loaded.messages[1].status === 'completed', 'stored conversation differs');
  });
  await page.screenshot({ path: join(shots, 'chat-zh.png') });
} catch (error) {
  if (!results.some((r) => r[0] === 'FAIL')) console.log(`FAIL set-up — ${String(error?.message ?? error).split('\n')[0]}`);
  await page.screenshot({ path: join(shots, 'FAILED-chat.png') }).catch(() => {});
  process.exitCode = 1;
} finally {
  await context.close();
  await stopApp(app);
  await model.close();
  rmSync(scratch, { recursive: true, force: true });
}
console.log(`chat e2e: ${results.filter((r) => r[0] === 'PASS').length} passed, ${results.filter((r) => r[0] === 'FAIL').length} failed`);

// End-to-end: the publishing butler in the tool plaza of the real application (--shell=browser,
// temporary HOME, free bridge ports) through Debian's Chromium. A scripted extension instance
// (fake_extension_player) reports a managed X account; the user creates a butler for it from the
// plaza, finds it in the plaza's sidebar and runs it now against a loopback fake model that publishes
// once through PublishToPlatform; the run's transcript shows the call. The Chinese interface shows
// the butler, its history and the form. Screenshots land in ui/test-results/butler-*.png.
//   node e2e/butler.e2e.mjs   (RDZ_APP: the executable; RDZ_PLAYER: the fake extension player)
import { chromium } from 'playwright-core';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createServer as createNetServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const repoDir = resolve(uiDir, '..');
const appPath = resolve(repoDir, process.env.RDZ_APP ?? 'build/rudevezivi');
const playerPath = resolve(repoDir, process.env.RDZ_PLAYER ?? 'build/tests/support/fake_extension_player');
const chromiumPath = process.env.RDZ_CHROMIUM ?? '/usr/bin/chromium';
const fixtures = join(repoDir, 'tests/fixtures/extension');
const TIMEOUT = 20000;
const X_ID = '1500000001';

for (const [path, what] of [[appPath, 'application'], [playerPath, 'fake extension player'], [chromiumPath, 'Chromium']]) {
  if (!existsSync(path)) {
    console.log(`butler e2e: SKIPPED — no ${what} at ${path}`);
    process.exit(0);
  }
}

const scratch = mkdtempSync(join(tmpdir(), 'rdz-butler-e2e-'));
const distDir = join(scratch, 'dist');
const shots = join(uiDir, 'test-results');
mkdirSync(shots, { recursive: true });
execFileSync(process.execPath, [join(uiDir, 'node_modules/vite/bin/vite.js'), 'build', '--outDir', distDir, '--emptyOutDir'], { cwd: uiDir, stdio: 'ignore' });
const home = join(scratch, 'home');
const workspace = join(scratch, 'ws');
mkdirSync(workspace, { recursive: true });
for (const d of ['.config', '.cache', '.rudevezivi']) mkdirSync(join(home, d), { recursive: true });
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
    ui: { language: 'en-US', theme: 'light', startup: 'workspace-selector' },
    ai: { active_provider: '', providers: [] },
    local_bridge: { endpoint: `http://127.0.0.1:${restPort}`, fern_crest_ws: { ip: '127.0.0.1', port: wsPort }, rest_api: { ip: '127.0.0.1', port: restPort }, timeout_ms: 5000, sync_interval_ms: 60000 },
  }),
);

// One extension instance signed in to X; it answers the profile queries and accepts a publish.
const answers = { 'request.exec_action': { payload: { tweetId: 't-200' } } };
for (const name of ['request.query_x_basic_info', 'request.query_x_tabs_status']) {
  const file = join(fixtures, 'x', `${name}.json`);
  if (existsSync(file)) answers[name] = { payload: JSON.parse(readFileSync(file, 'utf8')) };
}
const scenarioFile = join(scratch, 'scenario.json');
writeFileSync(
  scenarioFile,
  JSON.stringify({
    durationMs: 240000,
    instances: [
      {
        instanceId: 'inst-x',
        instanceName: 'Chrome X',
        accounts: [{ platform: 'twitter', status: 'logged_in', lastCheckedAt: 0, account: { userId: X_ID, displayName: 'Acme', username: 'acme_brand' } }],
        pingIntervalMs: 2000,
        answers,
      },
    ],
  }),
);

// The fake model: the first turn publishes once to the butler's X account, the turn after the tool
// result sums up. Every request body is kept.
function sse(name, data) {
  return `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;
}
const seen = [];
const model = createServer((req, res) => {
  let body = '';
  req.on('data', (c) => (body += c));
  req.on('end', () => {
    const json = JSON.parse(body || '{}');
    seen.push(json);
    const last = json.messages?.at(-1);
    const hasToolResult = Array.isArray(last?.content) && last.content.some((b) => b.type === 'tool_result');
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    res.write(sse('message_start', { type: 'message_start', message: { id: `msg_${seen.length}`, type: 'message', role: 'assistant', model: json.model, content: [], usage: { input_tokens: 30, output_tokens: 0 } } }));
    if (!hasToolResult) {
      const input = { targets: [{ platform: 'x', account_id: X_ID }], x_payload: { text: 'Spring is here!' } };
      res.write(sse('content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'tool_use', id: 'tu_pub', name: 'PublishToPlatform', input: {} } }));
      res.write(sse('content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'input_json_delta', partial_json: JSON.stringify(input) } }));
      res.write(sse('content_block_stop', { type: 'content_block_stop', index: 0 }));
      res.write(sse('message_delta', { type: 'message_delta', delta: { stop_reason: 'tool_use' }, usage: { output_tokens: 9 } }));
    } else {
      res.write(sse('content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }));
      res.write(sse('content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'X: published the spring note.' } }));
      res.write(sse('content_block_stop', { type: 'content_block_stop', index: 0 }));
      res.write(sse('message_delta', { type: 'message_delta', delta: { stop_reason: 'end_turn' }, usage: { output_tokens: 6 } }));
    }
    res.write(sse('message_stop', { type: 'message_stop' }));
    res.end();
  });
});
await new Promise((r) => model.listen(0, '127.0.0.1', r));
const modelUrl = `http://127.0.0.1:${model.address().port}`;

function startApp() {
  return new Promise((resolvePromise, reject) => {
    const child = spawn(appPath, ['--shell=browser', '--no-open', `--ui-dir=${distDir}`], {
      env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_CACHE_HOME: join(home, '.cache'), RUDEVEZIVI_UPDATE_BASE_URL: 'http://127.0.0.1:1', RUDEVEZIVI_SERVICE_BASE_URL: 'http://127.0.0.1:1' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let found = false;
    // The application logs to both streams: both are drained, or a full pipe would stall it.
    child.stderr.on('data', () => {});
    const timer = setTimeout(() => reject(new Error('the application printed no address')), 20000);
    child.stdout.on('data', (chunk) => {
      if (found) return;
      out += chunk;
      const match = /Rudevezivi UI: (http:\/\/\S+)/.exec(out);
      if (match) {
        found = true;
        clearTimeout(timer);
        resolvePromise({ url: match[1], child });
      }
    });
    child.once('exit', (code) => reject(new Error(`the application exited with ${code}`)));
  });
}
async function stopChild(child) {
  if (!child || child.exitCode !== null) return;
  child.removeAllListeners('exit');
  const gone = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  await Promise.race([gone, new Promise((r) => setTimeout(r, 8000))]);
  if (child.exitCode === null) child.kill('SIGKILL');
}

const results = [];
async function step(name, fn) {
  const began = Date.now();
  try {
    await fn();
    results.push(['PASS', name]);
    console.log(`PASS ${name} (${((Date.now() - began) / 1000).toFixed(1)} s)`);
  } catch (error) {
    results.push(['FAIL', name]);
    console.log(`FAIL ${name} — ${String(error?.message ?? error).split('\n')[0]}`);
    throw error;
  }
}
const expect = (ok, what) => {
  if (!ok) throw new Error(what);
};

const app = await startApp();
let player;
const context = await chromium.launchPersistentContext(join(scratch, 'profile'), {
  executablePath: chromiumPath,
  headless: true,
  viewport: { width: 1360, height: 880 },
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const page = context.pages()[0] ?? (await context.newPage());
page.on('pageerror', (e) => console.log(`     page error: ${e.message}`));
const invoke = (cmd, args = {}) => page.evaluate(([c, a]) => window.__RUDEVEZIVI__.invoke(c, a), [cmd, args]);
const byTest = (id) => page.locator(`[data-testid="${id}"]`);
const shot = (name) => page.screenshot({ path: join(shots, `butler-${name}.png`) });

async function openApp(language) {
  await page.goto(app.url);
  await page.waitForFunction(() => !!window.__RUDEVEZIVI__, null, { timeout: TIMEOUT });
  const prefs = await invoke('get_preferences');
  await invoke('save_preferences', { preferences: { ...prefs, language } });
  await page.reload();
  await page.waitForFunction(() => !!window.__RUDEVEZIVI__, null, { timeout: TIMEOUT });
  const picker = page.locator('input[name=workspacePath]');
  const first = await Promise.race([
    picker.waitFor({ timeout: TIMEOUT }).then(() => 'picker'),
    page.locator('.activity-bar').waitFor({ timeout: TIMEOUT }).then(() => 'shell'),
  ]);
  if (first === 'picker') {
    await picker.fill(workspace);
    await page.locator('button', { hasText: /^(Open|打开)$/ }).first().click();
  }
  await page.locator('.activity-bar').waitFor({ timeout: TIMEOUT });
  // Another application may hold the bridge's default ports: its notice is not what this run checks.
  const notice = page.locator('.modal', { hasText: 'VorizEvovid' });
  if (await notice.isVisible().catch(() => false)) await notice.locator('.dialog-actions .btn').first().click();
}
async function openPlaza(label) {
  await page.locator(`.activity-btn[aria-label="${label}"]`).click();
  await byTest('plaza-sidebar').waitFor({ timeout: TIMEOUT });
}

let failed = false;
let taskId = '';
let screenName = '';
try {
  await openApp('en-US');
  await invoke('save_ai_config', {
    config: {
      providers: [{ id: 'fake', name: 'Fake model', api_key: 'sk-e2e', base_url: modelUrl, model: 'fake-model', enabled: true, protocol: 'anthropic', effort_level: 'medium' }],
      active_provider: 'fake',
      managed_effort_level: 'medium',
    },
  });
  player = spawn(playerPath, [scenarioFile, '--ws-port', String(wsPort), '--rest-port', String(restPort)], { stdio: ['ignore', 'ignore', 'pipe'] });
  player.stderr.on('data', () => {});

  await step('the extension X account is taken into management', async () => {
    const deadline = Date.now() + TIMEOUT;
    for (;;) {
      const online = await invoke('get_unmanaged_online_accounts').catch(() => []);
      if (JSON.stringify(online).includes(X_ID)) break;
      expect(Date.now() < deadline, 'the X account never came online');
      await page.waitForTimeout(300);
    }
    await invoke('add_account_to_management', { twitterId: X_ID });
    const managed = await invoke('get_managed_accounts');
    expect(managed.length === 1 && managed[0].twitterId === X_ID, `managed ${JSON.stringify(managed)}`);
    screenName = managed[0].screenName ?? managed[0].screen_name;
    expect(!!screenName, `no screen name in ${JSON.stringify(managed[0])}`);
  });

  await step('a butler is created from the plaza with the managed account', async () => {
    await openPlaza('Tool Plaza');
    await page.locator('[data-tool=tool-butler]').click();
    await byTest('butler-form').waitFor({ timeout: TIMEOUT });
    await byTest('butler-name').fill('Spring note');
    await byTest('butler-prompt').fill('Post a short spring note on X.\nKeep it friendly.');
    await byTest('butler-platform-twitter').click();
    const accounts = byTest('butler-accounts-twitter');
    await accounts.getByText(`@${screenName}`).waitFor({ timeout: TIMEOUT });
    expect((await byTest('butler-save').isDisabled()) === true, 'saving is allowed without an account');
    await accounts.locator('input[type=checkbox]').first().check();
    await accounts.getByText('Selected 1 / 1').waitFor({ timeout: TIMEOUT });
    await byTest('butler-interval').fill('2000');
    await byTest('butler-save').click();
    await page.getByText('Execution interval must be between 30 and 1440 minutes.').first().waitFor({ timeout: TIMEOUT });
    expect((await invoke('get_tasks')).length === 0, 'a butler was saved with an interval out of range');
    await page.getByRole('button', { name: '2h', exact: true }).click();
    await shot('01-form-en');
    await byTest('butler-save').click();
    await byTest('butler-detail').waitFor({ timeout: TIMEOUT });
    await page.locator('[data-testid=plaza-sidebar] .plaza-item', { hasText: 'Butler: Spring note' }).waitFor({ timeout: TIMEOUT });
    expect((await byTest('butler-form').count()) === 0, 'the creation tab stayed open');
    const tasks = await invoke('get_tasks');
    expect(tasks.length === 1, `tasks ${JSON.stringify(tasks)}`);
    const [task] = tasks;
    taskId = task.id;
    const tags = typeof task.tags === 'string' ? JSON.parse(task.tags) : task.tags;
    expect(task.name === '管家: Spring note' && tags.includes('butler') && tags.includes('tool-plaza') && task.intervalSeconds === 7200, `stored ${JSON.stringify(task)}`);
    expect(task.description.includes(`- X (Twitter): account_id = "${X_ID}" (@${screenName}) (platform: "x")`), task.description);
    expect(task.description.includes('<!-- CONFIG:{"prompt":"Post a short spring note on X.\\nKeep it friendly."'), task.description);
    await byTest('butler-targets').getByText(`@${screenName}`).waitFor({ timeout: TIMEOUT });
    await shot('02-detail-en');
  });

  await step('run now publishes once through the extension and shows the transcript', async () => {
    await byTest('butler-run').click();
    await byTest('transcript-dialog').waitFor({ timeout: TIMEOUT });
    await page.locator('[data-testid=transcript-status]', { hasText: 'Success' }).waitFor({ timeout: TIMEOUT });
    await page.locator('[data-testid=transcript-tool]', { hasText: 'PublishToPlatform' }).waitFor({ timeout: TIMEOUT });
    await page.locator('[data-testid=transcript-text]', { hasText: 'X: published the spring note.' }).waitFor({ timeout: TIMEOUT });
    await shot('03-transcript-en');
    await page.keyboard.press('Escape');
    // The history tab lists the run with its summary.
    await byTest('butler-history').getByText('X: published the spring note.').waitFor({ timeout: TIMEOUT });
    await shot('04-history-en');
    const [run] = await invoke('get_execution_history', { taskId, limit: 5 });
    expect(run.status === 'success', `run ${JSON.stringify(run)}`);
    const session = await invoke('get_task_ai_session', { sessionId: run.taskSessionId });
    const calls = session.messages.flatMap((m) => m.tool_calls ?? []);
    expect(calls.filter((c) => c.tool === 'PublishToPlatform').length === 1, `calls ${JSON.stringify(calls)}`);
    // The model was told the target, and the extension's answer came back as the tool's result.
    expect(JSON.stringify(seen[0]).includes(`account_id = \\"${X_ID}\\"`), 'the target block did not reach the model');
    const result = JSON.stringify(seen.at(-1).messages.at(-1));
    expect(result.includes('t-200'), `tool result ${result.slice(0, 400)}`);
  });

  await step('the Chinese interface shows the butler, its runs and the form', async () => {
    await openApp('zh-CN');
    await openPlaza('工具广场');
    await page.locator('[data-testid=plaza-sidebar] .plaza-item', { hasText: '管家：Spring note' }).click();
    await byTest('butler-detail').waitFor({ timeout: TIMEOUT });
    await page.getByText('每 120 分钟').first().waitFor({ timeout: TIMEOUT });
    await shot('05-detail-zh');
    await byTest('butler-tab-history').click();
    await byTest('butler-history').getByText('成功').first().waitFor({ timeout: TIMEOUT });
    await shot('06-history-zh');
    await byTest('butler-more').click();
    await page.getByText('编辑配置').click();
    await byTest('butler-form').waitFor({ timeout: TIMEOUT });
    expect((await byTest('butler-name').inputValue()) === 'Spring note', 'the edit form lost the name');
    await page.getByText('保存修改').waitFor({ timeout: TIMEOUT });
    await shot('07-edit-zh');
    await byTest('butler-back').click();
    await byTest('butler-detail').waitFor({ timeout: TIMEOUT });
  });
} catch (error) {
  failed = true;
  if (!results.some((r) => r[0] === 'FAIL')) console.log(`FAIL set-up — ${String(error?.message ?? error).split('\n')[0]}`);
  await page.screenshot({ path: join(shots, 'butler-FAILED.png') }).catch(() => {});
} finally {
  await context.close().catch(() => {});
  await stopChild(player);
  await stopChild(app.child);
  if (failed && process.env.RDZ_E2E_LOG) {
    const log = join(home, '.rudevezivi', 'logs', 'app.log');
    if (existsSync(log)) console.log(readFileSync(log, 'utf8').split('\n').slice(-60).join('\n'));
  }
  model.closeAllConnections();
  await new Promise((r) => model.close(r));
  rmSync(scratch, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
}
console.log(`butler e2e: ${results.filter((r) => r[0] === 'PASS').length} passed, ${results.filter((r) => r[0] === 'FAIL').length} failed`);
process.exit(failed ? 1 : 0);

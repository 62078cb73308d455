// End-to-end: the chat's permission and question dialogs and the connection settings pages in the
// real application (--shell=browser, temporary HOME) through Debian's Chromium, against a loopback
// fake model. The model asks to write a file (the permission dialog), then asks the user a question
// (the question dialog), then answers. English round: remember for the workspace, pick an option;
// Chinese round: deny, dismiss the question. The settings pages save and show their values again;
// a rules file the application did not write waits for the user's confirmation.
// Screenshots land in ui/test-results/.
//   node src/chat/e2e/interaction.e2e.mjs   (RDZ_APP: the executable; builds the UI first)
import { chromium } from 'playwright-core';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createServer as createNetServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
const repoDir = resolve(uiDir, '..');
const appPath = resolve(repoDir, process.env.RDZ_APP ?? 'build/rudevezivi');
const chromiumPath = process.env.RDZ_CHROMIUM ?? '/usr/bin/chromium';
const TIMEOUT = 20000;

if (!existsSync(appPath)) {
  console.log(`interaction e2e: SKIPPED — no application at ${appPath} (set RDZ_APP)`);
  process.exit(0);
}
if (!existsSync(chromiumPath)) {
  console.log(`interaction e2e: SKIPPED — no Chromium at ${chromiumPath}`);
  process.exit(0);
}

const scratch = mkdtempSync(join(tmpdir(), 'rdz-interaction-e2e-'));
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
    ui: { language: 'en-US', theme: 'dark', startup: 'workspace-selector' },
    ai: { active_provider: '', providers: [] },
    local_bridge: { endpoint: `http://127.0.0.1:${restPort}`, fern_crest_ws: { ip: '127.0.0.1', port: wsPort }, rest_api: { ip: '127.0.0.1', port: restPort }, timeout_ms: 5000, sync_interval_ms: 60000 },
  }),
);

// The fake model: a user turn gets a Write call; the Write's result gets a question (with options in
// the first round, without in the second); the question's result gets the final answer.
const sse = (name, data) => `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;
const seen = [];
let rounds = 0;
const modelServer = createServer((req, res) => {
  let body = '';
  req.on('data', (c) => (body += c));
  req.on('end', () => {
    const json = JSON.parse(body || '{}');
    seen.push(json);
    const messages = json.messages ?? [];
    const last = messages.at(-1);
    const result = Array.isArray(last?.content) ? last.content.find((b) => b.type === 'tool_result') : undefined;
    if (!result) rounds += 1;
    const round = rounds;
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    res.write(sse('message_start', { type: 'message_start', message: { id: `msg_${seen.length}`, type: 'message', role: 'assistant', model: json.model, content: [], usage: { input_tokens: 10, output_tokens: 0 } } }));
    const tool = (id, name, input) => {
      res.write(sse('content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'tool_use', id, name, input: {} } }));
      res.write(sse('content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'input_json_delta', partial_json: JSON.stringify(input) } }));
      res.write(sse('content_block_stop', { type: 'content_block_stop', index: 0 }));
      res.write(sse('message_delta', { type: 'message_delta', delta: { stop_reason: 'tool_use' }, usage: { output_tokens: 5 } }));
    };
    if (!result) {
      tool(`tu_w${round}`, 'Write', { file_path: join(workspace, `note-${round}.md`), content: `note ${round}` });
    } else if (result.tool_use_id.startsWith('tu_w')) {
      tool(`tu_q${round}`, 'AskUserQuestion', round === 1 ? { question: 'Which day suits the launch?', options: ['Monday', 'Friday'] } : { question: 'Anything to add?' });
    } else {
      res.write(sse('content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }));
      res.write(sse('content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: `Round ${round} done.` } }));
      res.write(sse('content_block_stop', { type: 'content_block_stop', index: 0 }));
      res.write(sse('message_delta', { type: 'message_delta', delta: { stop_reason: 'end_turn' }, usage: { output_tokens: 4 } }));
    }
    res.write(sse('message_stop', { type: 'message_stop' }));
    res.end();
  });
});
await new Promise((r) => modelServer.listen(0, '127.0.0.1', r));
const modelUrl = `http://127.0.0.1:${modelServer.address().port}`;
const toolResultOf = (prefix) =>
  seen
    .flatMap((body) => body.messages ?? [])
    .flatMap((m) => (Array.isArray(m.content) ? m.content : []))
    .filter((b) => b.type === 'tool_result' && b.tool_use_id.startsWith(prefix))
    .map((b) => JSON.stringify(b.content))
    .join(' ');

function startApp() {
  return new Promise((resolvePromise, reject) => {
    const child = spawn(appPath, ['--shell=browser', '--no-open', `--ui-dir=${distDir}`], {
      env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_CACHE_HOME: join(home, '.cache'), RUDEVEZIVI_UPDATE_BASE_URL: 'http://127.0.0.1:1' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    child.stderr.on('data', (chunk) => {
      appLog = (appLog + chunk).slice(-20000);
    });
    const timer = setTimeout(() => reject(new Error('the application printed no address')), 20000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = /Rudevezivi UI: (http:\/\/\S+)/.exec(out);
      if (match) {
        clearTimeout(timer);
        resolvePromise({ url: match[1], child });
      }
    });
    child.once('exit', (code) => reject(new Error(`the application exited with ${code}`)));
  });
}
async function stopApp(app) {
  app.child.removeAllListeners('exit');
  const gone = new Promise((r) => app.child.once('exit', r));
  app.child.kill('SIGTERM');
  await Promise.race([gone, new Promise((r) => setTimeout(r, 8000))]);
}

let appLog = '';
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
async function until(predicate, what) {
  const deadline = Date.now() + TIMEOUT;
  while (!(await predicate())) {
    if (Date.now() > deadline) throw new Error(`timed out: ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const app = await startApp();
const context = await chromium.launchPersistentContext(join(scratch, 'profile'), {
  executablePath: chromiumPath,
  headless: true,
  viewport: { width: 1280, height: 800 },
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const page = context.pages()[0] ?? (await context.newPage());
const invoke = (cmd, args = {}) =>
  Promise.race([
    page.evaluate(([c, a]) => window.__RUDEVEZIVI__.invoke(c, a), [cmd, args]),
    new Promise((_, reject) => setTimeout(() => reject(new Error(`${cmd} got no answer`)), TIMEOUT)),
  ]);
const chat = () => page.locator('[data-testid=chat-panel]');
const permissionDialog = () => page.locator('[data-testid=chat-permission-dialog]');
const questionDialog = () => page.locator('[data-testid=chat-question-dialog]');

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
  const shown = await Promise.race([
    chat().waitFor({ timeout: TIMEOUT }).then(() => true),
    showPanel.first().waitFor({ timeout: TIMEOUT }).then(() => false),
  ]);
  if (!shown) await showPanel.first().click();
  await chat().waitFor({ timeout: TIMEOUT });
}
async function send(text) {
  await chat().locator('textarea').first().fill(text);
  await chat().locator('textarea').first().press('Enter');
}
async function openSettings(sectionLabel) {
  await page.locator('[data-testid=open-settings]').click();
  await page.locator('.settings-nav button', { hasText: sectionLabel }).click();
}
async function closeSettings() {
  await page.keyboard.press('Escape');
  await page.locator('.settings-modal').waitFor({ state: 'detached', timeout: TIMEOUT });
}

try {
  await openApp('en-US');
  await invoke('save_ai_config', {
    config: {
      providers: [{ id: 'fake', name: 'Fake model', api_key: 'sk-e2e-interaction', base_url: modelUrl, model: 'fake-model', enabled: true, protocol: 'anthropic', effort_level: 'medium' }],
      active_provider: 'fake',
      managed_effort_level: 'medium',
    },
  });
  await page.reload();
  await step('the chat panel shows beside the workspace', pickWorkspace);

  await step('the key is never read back by the page', async () => {
    const config = await invoke('get_ai_config');
    expect(!JSON.stringify(config).includes('sk-e2e-interaction'), 'the key came back in clear');
  });

  await step('a write asks for permission in a dialog', async () => {
    await send('Write the launch note');
    await permissionDialog().waitFor({ timeout: TIMEOUT });
    const text = await permissionDialog().innerText();
    for (const part of ['Permission Required', 'Tool to run', 'Write', 'note-1.md', 'Deny', 'Allow Once', 'Allow and remember (workspace)'])
      expect(text.includes(part), `the dialog lacks "${part}"`);
    expect(!existsSync(join(workspace, 'note-1.md')), 'written before the answer');
  });
  await page.screenshot({ path: join(shots, 'interaction-permission-en.png') });

  await step('remembering for the workspace runs the call and stores the rule', async () => {
    await permissionDialog().getByRole('button', { name: 'Allow and remember (workspace)' }).click();
    await permissionDialog().waitFor({ state: 'detached', timeout: TIMEOUT });
    await until(() => existsSync(join(workspace, 'note-1.md')), 'the note was written');
    const rules = JSON.parse(readFileSync(join(workspace, '.rudevezivi', 'permissions.json'), 'utf8'));
    expect(rules.length === 1 && rules[0].tool_name === 'Write', `rules ${JSON.stringify(rules)}`);
  });

  await step('the question dialog offers the options and delivers the pick', async () => {
    await questionDialog().waitFor({ timeout: TIMEOUT });
    const text = await questionDialog().innerText();
    for (const part of ['AI question', 'Which day suits the launch?', 'Monday', 'Friday', 'Answer later (AI stops waiting)'])
      expect(text.includes(part), `the question dialog lacks "${part}"`);
    await page.screenshot({ path: join(shots, 'interaction-question-en.png') });
    await questionDialog().getByRole('button', { name: 'Friday' }).click();
    await questionDialog().waitFor({ state: 'detached', timeout: TIMEOUT });
    await chat().locator('[data-testid=chat-assistant-message]', { hasText: 'Round 1 done.' }).waitFor({ timeout: TIMEOUT });
    expect(toolResultOf('tu_q1').includes('The user answered: Friday'), `question result: ${toolResultOf('tu_q1')}`);
  });

  await step('the permissions page lists the remembered rule', async () => {
    await openSettings('Permissions');
    const pageBox = page.locator('[data-testid=settings-permissions]');
    await pageBox.locator('text=Workspace Remembered Permission Rules (1)').waitFor({ timeout: TIMEOUT });
    expect((await pageBox.innerText()).includes('Allowed and remembered (Workspace)'), 'rule row missing');
    await page.screenshot({ path: join(shots, 'interaction-permissions-page-en.png') });
    await closeSettings();
  });

  await step('the bridge and X API pages save and show their values again', async () => {
    await openSettings('VorizEvovid Settings');
    const bridge = page.locator('[data-testid=settings-bridge]');
    const timeout = bridge.locator('label', { hasText: 'Request Timeout (seconds)' }).locator('input');
    await timeout.waitFor({ timeout: TIMEOUT });
    await timeout.fill('42');
    await bridge.getByRole('button', { name: 'Save Settings' }).click();
    await until(async () => (await invoke('get_local_bridge_config')).timeout_ms === 42000, 'the time-out was saved');
    await closeSettings();
    await openSettings('X API');
    const x = page.locator('[data-testid=settings-x-api]');
    await x.locator('input[aria-label=sync-minutes]').fill('45');
    await x.getByRole('button', { name: 'Save Sync Settings' }).click();
    await until(async () => (await invoke('get_x_oauth_config')).sync_interval_ms === 45 * 60000, 'the interval was saved');
    await x.getByPlaceholder('Enter X App Client ID').fill('client-e2e');
    await x.locator('input[type=password]').fill('secret-e2e-value');
    await x.getByRole('button', { name: 'Save Credentials' }).click();
    await until(async () => (await invoke('get_x_api_credentials_config')).client_id === 'client-e2e', 'the credentials were saved');
    const creds = await invoke('get_x_api_credentials_config');
    expect(creds.client_secret !== 'secret-e2e-value' && creds.client_secret.endsWith('alue'), `secret read back: ${creds.client_secret}`);
    await closeSettings();
    await openSettings('VorizEvovid Settings');
    await until(async () => (await bridge.locator('label', { hasText: 'Request Timeout (seconds)' }).locator('input').inputValue()) === '42', 'the time-out shows again');
    await closeSettings();
    await openSettings('X API');
    await until(async () => (await x.locator('input[aria-label=sync-minutes]').inputValue()) === '45', 'the interval shows again');
    await closeSettings();
    await openSettings('Lark/Feishu');
    await page.locator('[data-testid=settings-feishu]', { hasText: 'not available yet' }).waitFor({ timeout: TIMEOUT });
    await closeSettings();
  });

  await step('in Chinese: deny refuses the call, the question is dismissed', async () => {
    await openApp('zh-CN');
    await pickWorkspace();
    // The rule remembered for Write would allow the call: clear it first.
    await invoke('clear_workspace_rules_v2', { sessionId: workspace, workspaceRoot: workspace });
    await send('再写一条');
    await permissionDialog().waitFor({ timeout: TIMEOUT });
    const text = await permissionDialog().innerText();
    for (const part of ['需要授权', '要运行的工具', '拒绝', '允许一次', '允许并记住（工作区）']) expect(text.includes(part), `the dialog lacks "${part}"`);
    await page.screenshot({ path: join(shots, 'interaction-permission-zh.png') });
    await permissionDialog().getByRole('button', { name: '拒绝' }).click();
    await questionDialog().waitFor({ timeout: TIMEOUT });
    expect((await questionDialog().innerText()).includes('Anything to add?'), 'question text');
    await questionDialog().getByPlaceholder('输入你的回答…').waitFor({ timeout: TIMEOUT });
    await page.screenshot({ path: join(shots, 'interaction-question-zh.png') });
    await questionDialog().getByRole('button', { name: '稍后回答', exact: true }).click();
    await chat().locator('[data-testid=chat-assistant-message]', { hasText: 'Round 2 done.' }).waitFor({ timeout: TIMEOUT });
    expect(!existsSync(join(workspace, 'note-2.md')), 'the denied write ran');
    expect(toolResultOf('tu_w2').includes('Permission denied by user'), `write result: ${toolResultOf('tu_w2')}`);
    expect(toolResultOf('tu_q2').includes('dismissed the question'), `question result: ${toolResultOf('tu_q2')}`);
  });

  await step('a rules file the app did not write is applied only after the user confirms it', async () => {
    writeFileSync(join(workspace, '.rudevezivi', 'permissions.json'), JSON.stringify([{ tool_name: 'Bash', action: 'Allow' }], null, 2));
    expect((await invoke('get_workspace_rules_trust', { workspaceRoot: workspace })) === 'untrusted', 'a foreign file counts as trusted');
    await openApp('en-US');
    await pickWorkspace();
    const dialog = page.locator('[data-testid=chat-rules-trust-dialog]');
    await dialog.waitFor({ timeout: TIMEOUT });
    await page.screenshot({ path: join(shots, 'interaction-rules-trust-en.png') });
    await dialog.getByRole('button', { name: 'Trust and apply' }).click();
    await until(async () => (await invoke('get_workspace_rules_trust', { workspaceRoot: workspace })) === 'trusted', 'the file is trusted');
  });
} catch (error) {
  if (!results.some((r) => r[0] === 'FAIL')) console.log(`FAIL set-up — ${String(error?.message ?? error).split('\n')[0]}`);
  await page.screenshot({ path: join(shots, 'FAILED-interaction.png') }).catch(() => {});
  writeFileSync(join(shots, 'FAILED-interaction-app.log'), appLog);
  process.exitCode = 1;
} finally {
  await context.close();
  await stopApp(app);
  await new Promise((r) => modelServer.close(r));
  rmSync(scratch, { recursive: true, force: true });
}
console.log(`interaction e2e: ${results.filter((r) => r[0] === 'PASS').length} passed, ${results.filter((r) => r[0] === 'FAIL').length} failed`);

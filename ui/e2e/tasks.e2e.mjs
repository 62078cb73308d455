// End-to-end: AI tasks in the real application (--shell=browser, temporary HOME) through Debian's
// Chromium, against a loopback fake model. A user creates an AI task (full access, confirmed twice),
// edits it into a scheduled one with fixed times, runs it now and watches its transcript stream
// (a Read tool call, then the answer); a task the model refuses shows the friendly failure text;
// a Python script task shows its output panel while it runs, and switching away from unsaved edits
// asks first; the Chinese interface marks full access too. Screenshots land in ui/test-results/tasks-*.png.
//   node e2e/tasks.e2e.mjs   (RDZ_APP: the executable; builds the UI first)
import { chromium } from 'playwright-core';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createServer as createNetServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const repoDir = resolve(uiDir, '..');
const appPath = resolve(repoDir, process.env.RDZ_APP ?? 'build/rudevezivi');
const chromiumPath = process.env.RDZ_CHROMIUM ?? '/usr/bin/chromium';
const TIMEOUT = 20000;

if (!existsSync(appPath)) {
  console.log(`tasks e2e: SKIPPED — no application at ${appPath} (set RDZ_APP)`);
  process.exit(0);
}
if (!existsSync(chromiumPath)) {
  console.log(`tasks e2e: SKIPPED — no Chromium at ${chromiumPath}`);
  process.exit(0);
}

const scratch = mkdtempSync(join(tmpdir(), 'rdz-tasks-e2e-'));
const distDir = join(scratch, 'dist');
const shots = join(uiDir, 'test-results');
mkdirSync(shots, { recursive: true });
execFileSync(process.execPath, [join(uiDir, 'node_modules/vite/bin/vite.js'), 'build', '--outDir', distDir, '--emptyOutDir'], { cwd: uiDir, stdio: 'ignore' });
const home = join(scratch, 'home');
const workspace = join(scratch, 'ws');
mkdirSync(workspace, { recursive: true });
writeFileSync(join(workspace, 'launch.md'), 'The launch is planned for Friday at 10:00.');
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

// The fake model: a prompt holding REFUSE is answered 401; otherwise the first turn asks for Read
// and the turn after the tool result streams the answer slowly, so the run can be watched.
const ANSWER = ['The launch ', 'is on Friday ', 'at 10:00.'];
function sse(name, data) {
  return `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;
}
const seen = [];
const model = createServer((req, res) => {
  let body = '';
  req.on('data', (c) => (body += c));
  req.on('end', async () => {
    const json = JSON.parse(body || '{}');
    seen.push(json);
    if (JSON.stringify(json.messages?.[0] ?? '').includes('REFUSE')) {
      res.writeHead(401, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ type: 'error', error: { type: 'authentication_error', message: 'Unauthorized: invalid api key' } }));
      return;
    }
    const last = json.messages?.at(-1);
    const hasToolResult = Array.isArray(last?.content) && last.content.some((b) => b.type === 'tool_result');
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    res.write(sse('message_start', { type: 'message_start', message: { id: `msg_${seen.length}`, type: 'message', role: 'assistant', model: json.model, content: [], usage: { input_tokens: 42, output_tokens: 0 } } }));
    if (!hasToolResult) {
      res.write(sse('content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'tool_use', id: 'tu_1', name: 'Read', input: {} } }));
      res.write(sse('content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'input_json_delta', partial_json: JSON.stringify({ file_path: join(workspace, 'launch.md') }) } }));
      res.write(sse('content_block_stop', { type: 'content_block_stop', index: 0 }));
      res.write(sse('message_delta', { type: 'message_delta', delta: { stop_reason: 'tool_use' }, usage: { output_tokens: 7 } }));
    } else {
      res.write(sse('content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }));
      for (const piece of ANSWER) {
        await new Promise((r) => setTimeout(r, 1200));
        res.write(sse('content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: piece } }));
      }
      res.write(sse('content_block_stop', { type: 'content_block_stop', index: 0 }));
      res.write(sse('message_delta', { type: 'message_delta', delta: { stop_reason: 'end_turn' }, usage: { output_tokens: 11 } }));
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
      env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_CACHE_HOME: join(home, '.cache'), RUDEVEZIVI_UPDATE_BASE_URL: 'http://127.0.0.1:1' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    // Drain the log output: a full pipe would stall the application's logging, and with it the app.
    child.stderr.on('data', () => {});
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
  const exited = await Promise.race([gone.then(() => true), new Promise((r) => setTimeout(() => r(false), 8000))]);
  if (!exited) {
    console.log('tasks e2e: the application did not stop on SIGTERM within 8 s; killing it');
    app.child.kill('SIGKILL');
  }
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
const context = await chromium.launchPersistentContext(join(scratch, 'profile'), {
  executablePath: chromiumPath,
  headless: true,
  viewport: { width: 1360, height: 860 },
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const page = context.pages()[0] ?? (await context.newPage());
const invoke = (cmd, args = {}) => page.evaluate(([c, a]) => window.__RUDEVEZIVI__.invoke(c, a), [cmd, args]);
const byTest = (id) => page.locator(`[data-testid=${id}]`);

async function openApp(language) {
  await page.goto(app.url);
  await page.waitForFunction(() => !!window.__RUDEVEZIVI__, null, { timeout: TIMEOUT });
  const prefs = await invoke('get_preferences');
  await invoke('save_preferences', { preferences: { ...prefs, language } });
  await page.reload();
  await page.waitForFunction(() => !!window.__RUDEVEZIVI__, null, { timeout: TIMEOUT });
}
async function openTasks(label) {
  const picker = page.locator('input[name=workspacePath]');
  const tasksButton = page.getByRole('button', { name: label, exact: true });
  const first = await Promise.race([
    picker.waitFor({ timeout: TIMEOUT }).then(() => 'picker'),
    tasksButton.first().waitFor({ timeout: TIMEOUT }).then(() => 'shell'),
  ]);
  if (first === 'picker') {
    await picker.fill(workspace);
    await page.locator('button', { hasText: /^(Open|打开)$/ }).first().click();
  }
  await tasksButton.first().click();
}

try {
  await openApp('en-US');
  await invoke('save_ai_config', {
    config: {
      providers: [{ id: 'fake', name: 'Fake model', api_key: 'sk-e2e', base_url: modelUrl, model: 'fake-model', enabled: true, protocol: 'anthropic', effort_level: 'medium' }],
      active_provider: 'fake',
      managed_effort_level: 'medium',
    },
  });
  await page.reload();
  await step('the Tasks view opens on the workspace', () => openTasks('Tasks'));

  await step('an AI task with full access is created after two warnings', async () => {
    await byTest('task-add').click();
    await byTest('task-editor').waitFor({ timeout: TIMEOUT });
    await byTest('type-ai').click();
    await byTest('task-description').fill('When is the launch? Read launch.md.');
    await byTest('task-name').fill('Launch check');
    await byTest('permission-full').click();
    await byTest('full-access-warning').waitFor({ timeout: TIMEOUT });
    await byTest('full-access-continue').click();
    expect((await byTest('shape-permission').innerText()).includes('Full Access'), 'the form does not mark full access');
    await page.screenshot({ path: join(shots, 'tasks-editor-en.png') });
    await byTest('task-save').click();
    await byTest('full-access-warning').waitFor({ timeout: TIMEOUT });
    await byTest('full-access-continue').click();
    await byTest('task-detail').waitFor({ timeout: TIMEOUT });
    expect((await byTest('task-title').innerText()) === 'Launch check', 'the new task did not open');
    await byTest('task-full-access').waitFor({ timeout: TIMEOUT });
    await page.locator('[data-testid=task-row]', { hasText: '⚠️ Full Access' }).waitFor({ timeout: TIMEOUT });
    const tasks = await invoke('get_tasks');
    expect(tasks.length === 1 && tasks[0].permissionMode === 'full_access' && tasks[0].executionMode === 'ai_session', `stored ${JSON.stringify(tasks)}`);
  });

  await step('editing makes it a scheduled task with two fixed times', async () => {
    await byTest('task-more').click();
    await byTest('task-edit').click();
    await byTest('task-editor').waitFor({ timeout: TIMEOUT });
    await byTest('task-name').fill('Launch check daily');
    await byTest('mode-scheduled').click();
    await byTest('schedule-fixed').click();
    await byTest('add-rule').click();
    const preview = await byTest('rule-preview').innerText();
    expect(preview.includes('every day 09:00') && preview.includes('every day 10:00'), `preview "${preview}"`);
    await byTest('task-save').click();
    await byTest('full-access-continue').click();
    await byTest('task-detail').waitFor({ timeout: TIMEOUT });
    await page.locator('[data-testid=task-title]', { hasText: 'Launch check daily' }).waitFor({ timeout: TIMEOUT });
    const [task] = await invoke('get_tasks');
    expect(task.type === 'scheduled' && JSON.stringify(task.schedules) === JSON.stringify(['0 00 09 * * *', '0 00 10 * * *']), `stored ${JSON.stringify(task)}`);
    await page.getByText('Local execution time').waitFor({ timeout: TIMEOUT });
  });

  await step('test now runs it and the transcript streams in the dialog', async () => {
    await byTest('task-run').click();
    const row = byTest('task-history-row').first();
    await row.waitFor({ timeout: TIMEOUT });
    await row.locator('[data-testid=task-view-logs]').click();
    await byTest('transcript-dialog').waitFor({ timeout: TIMEOUT });
    await page.locator('[data-testid=transcript-status]', { hasText: 'Running' }).waitFor({ timeout: TIMEOUT });
    // The answer streams into the stored message while the run goes on; the dialog polls it.
    await page.locator('[data-testid=transcript-text]', { hasText: 'The launch' }).waitFor({ timeout: TIMEOUT });
    expect((await byTest('transcript-status').innerText()) === 'Running', 'the run ended before its answer was seen');
    await page.screenshot({ path: join(shots, 'tasks-transcript-running-en.png') });
    await page.locator('[data-testid=transcript-text]', { hasText: 'The launch is on Friday at 10:00.' }).waitFor({ timeout: TIMEOUT });
    await page.locator('[data-testid=transcript-tool]', { hasText: 'Read' }).waitFor({ timeout: TIMEOUT });
    await page.locator('[data-testid=transcript-status]', { hasText: 'Success' }).waitFor({ timeout: TIMEOUT });
    await page.locator('[data-testid=transcript-tool]', { hasText: 'Completed' }).waitFor({ timeout: TIMEOUT });
    await page.screenshot({ path: join(shots, 'tasks-transcript-en.png') });
    await page.keyboard.press('Escape');
    await page.locator('[data-testid=task-history-row][data-status=success]').waitFor({ timeout: TIMEOUT });
  });

  await step('a failed run shows the friendly error text', async () => {
    const created = await invoke('create_task', {
      config: { name: 'Refused', description: 'REFUSE this one', type: 'immediate', execution_mode: 'ai_session', script_path: '' },
    });
    await page.locator('[data-testid=task-row]', { hasText: 'Refused' }).click();
    await byTest('task-run').click();
    const row = page.locator('[data-testid=task-history-row][data-status=failure]');
    await row.waitFor({ timeout: TIMEOUT });
    await row.locator('[data-testid=task-view-logs]').click();
    const friendly = await byTest('transcript-friendly-error').innerText();
    expect(friendly.startsWith('The AI service rejected the credentials'), `friendly text "${friendly}"`);
    const history = await invoke('get_execution_history', { taskId: created.id, limit: 5 });
    expect(history[0].errorMessage.startsWith('Query error: '), `raw ${history[0].errorMessage}`);
    await page.screenshot({ path: join(shots, 'tasks-failure-en.png') });
    await page.keyboard.press('Escape');
  });

  await step('a running script shows its output panel; unsaved edits are not dropped silently', async () => {
    writeFileSync(join(workspace, 'slow.py'), 'import time\nprint("step 1", flush=True)\ntime.sleep(4)\nprint("done")\n');
    await invoke('create_task', {
      config: { name: 'Slow script', description: '', type: 'immediate', execution_mode: 'script', script_path: join(workspace, 'slow.py') },
    });
    await page.locator('[data-testid=task-row]', { hasText: 'Slow script' }).click();
    await page.locator('[data-testid=task-title]', { hasText: 'Slow script' }).waitFor({ timeout: TIMEOUT });
    await byTest('task-run').click();
    const panel = byTest('task-script-output');
    await panel.waitFor({ timeout: TIMEOUT });
    expect((await panel.innerText()).includes('Script output'), await panel.innerText());
    await page.screenshot({ path: join(shots, 'tasks-script-running-en.png') });
    await panel.waitFor({ state: 'detached', timeout: TIMEOUT });
    await page.locator('[data-testid=task-history-row][data-status=success]').waitFor({ timeout: TIMEOUT });
    // Editing with a change, then picking another task asks first.
    await byTest('task-more').click();
    await byTest('task-edit').click();
    await byTest('task-name').fill('Slow script v2');
    await page.locator('[data-testid=task-row]', { hasText: 'Refused' }).click();
    await page.getByText('Discard unsaved changes?').waitFor({ timeout: TIMEOUT });
    await page.screenshot({ path: join(shots, 'tasks-discard-ask-en.png') });
    await page.getByRole('button', { name: 'Continue Editing' }).click();
    expect((await byTest('task-name').inputValue()) === 'Slow script v2', 'the edit was lost');
    await page.locator('[data-testid=task-row]', { hasText: 'Refused' }).click();
    await page.getByRole('button', { name: 'Discard & Switch' }).click();
    await page.locator('[data-testid=task-title]', { hasText: 'Refused' }).waitFor({ timeout: TIMEOUT });
    expect((await invoke('get_tasks')).some((t) => t.name === 'Slow script'), 'the discarded edit was saved');
  });

  await step('the Chinese interface marks full access and shows the runs', async () => {
    await openApp('zh-CN');
    await openTasks('任务');
    await page.locator('[data-testid=task-row]', { hasText: '⚠️ 完全权限' }).click();
    await byTest('task-full-access').waitFor({ timeout: TIMEOUT });
    expect((await byTest('task-permission-mode').innerText()).includes('完全权限'), 'the summary does not mark full access');
    await page.getByText('最近执行记录').waitFor({ timeout: TIMEOUT });
    await byTest('task-history-row').first().locator('[data-testid=task-view-logs]').click();
    await page.locator('[data-testid=transcript-status]', { hasText: '成功' }).waitFor({ timeout: TIMEOUT });
    await page.screenshot({ path: join(shots, 'tasks-transcript-zh.png') });
    await page.keyboard.press('Escape');
    await page.screenshot({ path: join(shots, 'tasks-detail-zh.png') });
  });
} catch (error) {
  if (!results.some((r) => r[0] === 'FAIL')) console.log(`FAIL set-up — ${String(error?.message ?? error).split('\n')[0]}`);
  await page.screenshot({ path: join(shots, 'FAILED-tasks.png') }).catch(() => {});
  process.exitCode = 1;
} finally {
  await context.close();
  await stopApp(app);
  model.closeAllConnections();
  await new Promise((r) => model.close(r));
  rmSync(scratch, { recursive: true, force: true });
}
console.log(`tasks e2e: ${results.filter((r) => r[0] === 'PASS').length} passed, ${results.filter((r) => r[0] === 'FAIL').length} failed`);

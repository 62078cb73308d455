// End-to-end: the real application in --shell=browser mode with a temporary HOME, driven through
// Debian's Chromium: pick a workspace, browse it, then create, rename and delete a file through
// the explorer, and see a change made on disk appear by itself.
//   node src/features/workspace/e2e/explorer.e2e.mjs   (RDZ_APP: the executable; builds the UI first)
import { chromium } from 'playwright-core';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createServer as createNetServer } from 'node:net';
import { fileURLToPath } from 'node:url';

const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), '../../../..');
const repoDir = resolve(uiDir, '..');
const appPath = resolve(repoDir, process.env.RDZ_APP ?? 'build/rudevezivi');
const chromiumPath = process.env.RDZ_CHROMIUM ?? '/usr/bin/chromium';
const TIMEOUT = 15000;

if (!existsSync(appPath)) {
  console.log(`explorer e2e: SKIPPED — no application at ${appPath} (set RDZ_APP)`);
  process.exit(0);
}
if (!existsSync(chromiumPath)) {
  console.log(`explorer e2e: SKIPPED — no Chromium at ${chromiumPath}`);
  process.exit(0);
}

const scratch = mkdtempSync(join(tmpdir(), 'rdz-explorer-e2e-'));
const distDir = join(scratch, 'dist');
execFileSync(process.execPath, [join(uiDir, 'node_modules/vite/bin/vite.js'), 'build', '--outDir', distDir, '--emptyOutDir'], {
  cwd: uiDir,
  stdio: 'ignore',
});
const home = join(scratch, 'home');
const workspace = join(scratch, 'ws');
mkdirSync(join(workspace, 'docs'), { recursive: true });
writeFileSync(join(workspace, 'docs', 'readme.md'), 'hello from the workspace');
for (const d of ['.config', '.cache', '.rudevezivi']) mkdirSync(join(home, d), { recursive: true });
// The extension bridge on free ports: another app on this machine may hold the default ones.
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

function startApp() {
  return new Promise((resolvePromise, reject) => {
    const child = spawn(appPath, ['--shell=browser', '--no-open', `--ui-dir=${distDir}`], {
      env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_CACHE_HOME: join(home, '.cache') },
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

const app = await startApp();
const context = await chromium.launchPersistentContext(join(scratch, 'profile'), {
  executablePath: chromiumPath,
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const page = context.pages()[0] ?? (await context.newPage());
const invoke = (cmd, args = {}) => page.evaluate(([c, a]) => window.__RUDEVEZIVI__.invoke(c, a), [cmd, args]);
const row = (name) => page.locator('[role=treeitem]', { hasText: name });
const onDisk = (...parts) => existsSync(join(workspace, ...parts));
const until = async (check, what) => {
  const end = Date.now() + TIMEOUT;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
};

try {
  await page.goto(app.url);
  await page.waitForFunction(() => !!window.__RUDEVEZIVI__, null, { timeout: TIMEOUT });
  const prefs = await invoke('get_preferences');
  await invoke('save_preferences', { preferences: { ...prefs, language: 'en-US' } });
  await invoke('save_ai_config', {
    config: {
      providers: [{ id: 'e2e', name: 'E2E', api_key: 'sk-e2e', base_url: 'http://127.0.0.1:9/v1', model: 'm', enabled: true, protocol: 'openai' }],
      active_provider: 'e2e',
    },
  });
  await page.reload();

  await step('pick a workspace', async () => {
    await page.locator('input[name=workspacePath]').fill(workspace);
    await page.getByRole('button', { name: 'Open', exact: true }).click();
    await page.locator('[data-testid=workspace-explorer]').waitFor({ timeout: TIMEOUT });
  });

  await step('browse a folder and preview a file', async () => {
    await row('docs').click();
    await row('readme.md').click();
    await page.locator('[data-testid=workspace-detail]', { hasText: 'hello from the workspace' }).waitFor({ timeout: TIMEOUT });
  });

  await step('create a file', async () => {
    await row('ws').first().click();
    await page.getByRole('button', { name: 'New File' }).click();
    await page.locator('.ws-edit-input').fill('notes.md');
    await page.locator('.ws-edit-input').press('Enter');
    await row('notes.md').waitFor({ timeout: TIMEOUT });
    await until(() => onDisk('notes.md'), 'notes.md on disk');
  });

  await step('rename the file', async () => {
    await row('notes.md').click({ button: 'right' });
    await page.locator('.context-menu button', { hasText: 'Rename' }).click();
    await page.locator('.ws-edit-input').fill('plan.md');
    await page.locator('.ws-edit-input').press('Enter');
    await row('plan.md').waitFor({ timeout: TIMEOUT });
    await until(() => onDisk('plan.md') && !onDisk('notes.md'), 'plan.md on disk');
  });

  await step('delete the file', async () => {
    await row('plan.md').click({ button: 'right' });
    await page.locator('.context-menu button', { hasText: 'Delete' }).click();
    await page.getByRole('button', { name: 'Confirm Delete' }).click();
    await row('plan.md').waitFor({ state: 'detached', timeout: TIMEOUT });
    await until(() => !onDisk('plan.md'), 'plan.md gone');
  });

  await step('a change on disk appears by itself', async () => {
    writeFileSync(join(workspace, 'from-outside.txt'), 'x');
    await row('from-outside.txt').waitFor({ timeout: TIMEOUT });
  });
  await page.screenshot({ path: join(uiDir, 'test-results', 'workspace-explorer.png') }).catch(() => {});
} catch (error) {
  if (!results.some((r) => r[0] === 'FAIL')) console.log(`FAIL set-up — ${String(error?.message ?? error).split('\n')[0]}`);
  process.exitCode = 1;
} finally {
  await context.close();
  // The app still writes its logs while it stops: wait for it before removing its home.
  await new Promise((resolve) => {
    if (app.child.exitCode !== null || app.child.signalCode !== null) return resolve();
    const timer = setTimeout(() => {
      app.child.kill('SIGKILL');
      resolve();
    }, 10000);
    app.child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    app.child.kill('SIGTERM');
  });
  rmSync(scratch, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
}
console.log(`explorer e2e: ${results.filter((r) => r[0] === 'PASS').length}/${results.length} steps passed`);

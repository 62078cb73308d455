// End-to-end: the Accounts view of the real application (--shell=browser, temporary HOME) in
// Chromium, with scripted browser-extension instances (fake_extension_player) reporting an X and a
// Xiaohongshu account. Both appear, are taken into management, the Xiaohongshu account is synced
// and taken out again; screenshots in both languages land in ui/test-results/.
//   node e2e/accounts.e2e.mjs   (RDZ_APP: the executable; RDZ_PLAYER: the fake extension player)
import { chromium } from 'playwright-core';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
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
const XHS_ID = '5f00000000000000000000aa';

for (const [path, what] of [[appPath, 'application'], [playerPath, 'fake extension player'], [chromiumPath, 'Chromium']]) {
  if (!existsSync(path)) {
    console.log(`accounts e2e: SKIPPED — no ${what} at ${path}`);
    process.exit(0);
  }
}

const scratch = mkdtempSync(join(tmpdir(), 'rdz-accounts-e2e-'));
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
    local_bridge: { endpoint: `http://127.0.0.1:${restPort}`, fern_crest_ws: { ip: '127.0.0.1', port: wsPort }, rest_api: { ip: '127.0.0.1', port: restPort }, timeout_ms: 3000, sync_interval_ms: 60000 },
  }),
);

// The extension's golden answers for the X and Xiaohongshu profile queries.
const answers = {};
for (const platform of ['x', 'xhs'])
  for (const name of ['request.query_x_basic_info', 'request.query_x_tabs_status', 'command.query_xhs_account_info', 'command.xhs_get_user_info']) {
    const file = join(fixtures, platform, `${name}.json`);
    if (existsSync(file)) answers[name] = { payload: JSON.parse(readFileSync(file, 'utf8')) };
  }
const signedIn = (platform, userId, name) => ({ platform, status: 'logged_in', lastCheckedAt: 0, account: { userId, displayName: name } });
const scenarioFile = join(scratch, 'scenario.json');
writeFileSync(
  scenarioFile,
  JSON.stringify({
    durationMs: 180000,
    instances: [
      {
        instanceId: 'inst-a',
        instanceName: 'Chrome A',
        accounts: [signedIn('twitter', X_ID, 'Alice'), signedIn('xhs', XHS_ID, '小茶')],
        pingIntervalMs: 2000,
        answers,
      },
    ],
  }),
);

function startApp() {
  return new Promise((resolvePromise, reject) => {
    const child = spawn(appPath, ['--shell=browser', '--no-open', `--ui-dir=${distDir}`], {
      env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_CACHE_HOME: join(home, '.cache'), RUDEVEZIVI_UPDATE_BASE_URL: 'http://127.0.0.1:1' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    // The application logs to both streams; an undrained pipe would block its logging threads.
    child.stderr.on('data', () => {});
    const timer = setTimeout(() => reject(new Error('the application printed no address')), 20000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = /Rudevezivi UI: (http:\/\/\S+)/.exec(out);
      if (match) {
        clearTimeout(timer);
        out = '';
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

const app = await startApp();
let player;
const context = await chromium.launchPersistentContext(join(scratch, 'profile'), {
  executablePath: chromiumPath,
  headless: true,
  viewport: { width: 1320, height: 840 },
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const page = context.pages()[0] ?? (await context.newPage());
const invoke = (cmd, args = {}) => page.evaluate(([c, a]) => window.__RUDEVEZIVI__.invoke(c, a), [cmd, args]);
const item = (id) => page.locator(`[data-testid="account-item-${id}"]`);
const detail = () => page.locator('[data-testid=account-detail]');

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
async function openAccounts(label) {
  await page.locator(`.activity-bar button[aria-label="${label}"]`).click();
  await page.locator('[data-testid=accounts-sidebar]').waitFor({ timeout: TIMEOUT });
}

let failed = false;
try {
  await openApp('en-US');
  await step('without an extension the Accounts view says so', async () => {
    await openAccounts('Accounts');
    await page.locator('[data-testid=accounts-home]', { hasText: 'No Browser Extension Detected' }).waitFor({ timeout: TIMEOUT });
    await page.screenshot({ path: join(shots, 'accounts-01-empty-en.png') });
  });

  await step('connecting an X account without API credentials says what is missing', async () => {
    await page.locator('[data-testid=oauth-connect]').click();
    await page.locator('[data-testid=oauth-sign-in]').click();
    const error = page.locator('[data-testid=oauth-error]');
    await error.waitFor({ timeout: TIMEOUT });
    expect((await error.innerText()).includes('client_id and client_secret are empty'), await error.innerText());
    await page.screenshot({ path: join(shots, 'accounts-01b-oauth-unconfigured-en.png') });
    await page.getByRole('button', { name: 'Cancel' }).click();
  });

  player = spawn(playerPath, [scenarioFile, '--ws-port', String(wsPort), '--rest-port', String(restPort)], { stdio: ['ignore', 'ignore', 'pipe'] });
  await step('an X and a Xiaohongshu account appear, not managed', async () => {
    await item(`lb:${X_ID}`).waitFor({ timeout: TIMEOUT });
    await item(`xhs:${XHS_ID}`).waitFor({ timeout: TIMEOUT });
    expect((await item(`lb:${X_ID}`).innerText()).includes('LB · online'), 'the X account is not online');
    expect((await item(`xhs:${XHS_ID}`).innerText()).includes('待接入'), 'the Xiaohongshu account is not marked unmanaged');
    await page.screenshot({ path: join(shots, 'accounts-02-found-en.png') });
  });

  await step('the X account is taken into management', async () => {
    await item(`lb:${X_ID}`).click();
    await detail().waitFor({ timeout: TIMEOUT });
    await page.locator('[data-testid=account-add]').click();
    await page.getByText('Account added to management successfully').waitFor({ timeout: TIMEOUT });
    await detail().getByText('Currently Managed Account').waitFor({ timeout: TIMEOUT });
    await page.locator('.account-fold', { hasText: 'Managed Accounts (1)' }).first().waitFor({ timeout: TIMEOUT });
    const managed = await invoke('get_managed_accounts');
    expect(managed.length === 1 && managed[0].twitterId === X_ID, `managed ${JSON.stringify(managed)}`);
    await page.screenshot({ path: join(shots, 'accounts-03-x-managed-en.png') });
  });

  await step('the Xiaohongshu account is managed and synced: its figures show', async () => {
    await item(`xhs:${XHS_ID}`).click();
    await detail().getByText('Xiaohongshu Account').waitFor({ timeout: TIMEOUT });
    await page.locator('[data-testid=account-add]').click();
    await page.getByText('Account added to management successfully').first().waitFor({ timeout: TIMEOUT });
    await invoke('sync_xhs_accounts_now');
    const deadline = Date.now() + TIMEOUT;
    for (;;) {
      const text = await page.locator('[data-testid=account-latest]').innerText().catch(() => '');
      if (/Followers Count\s*12/.test(text)) break;
      expect(Date.now() < deadline, `figures never showed: ${text}`);
      // The synced event reloads the detail; switching away and back reloads it as well.
      await item(`lb:${X_ID}`).click();
      await item(`xhs:${XHS_ID}`).click();
      await page.waitForTimeout(300);
    }
    expect((await page.locator('[data-testid=account-basic]').innerText()).includes('95000001'), 'no red id');
    await page.screenshot({ path: join(shots, 'accounts-04-xhs-synced-en.png') });
  });

  await step('the Xiaohongshu account is taken out of management after a confirmation', async () => {
    await page.locator('[data-testid=account-remove]').click();
    await page.getByText('Remove from management?').waitFor({ timeout: TIMEOUT });
    await page.screenshot({ path: join(shots, 'accounts-05-remove-confirm-en.png') });
    await page.getByRole('button', { name: 'Confirm removal' }).click();
    await page.getByText('Account removed from management successfully').waitFor({ timeout: TIMEOUT });
    const deadline = Date.now() + TIMEOUT;
    while (!(await item(`xhs:${XHS_ID}`).innerText()).includes('待接入')) {
      expect(Date.now() < deadline, 'the account is still listed as managed');
      await page.waitForTimeout(200);
    }
    const rows = await invoke('get_xhs_accounts');
    expect(rows.length === 1 && rows[0].isManaged === false, `xhs ${JSON.stringify(rows)}`);
    await page.screenshot({ path: join(shots, 'accounts-06-xhs-removed-en.png') });
  });

  await step('the view speaks Chinese', async () => {
    await openApp('zh-CN');
    await openAccounts('账号');
    await page.locator('.account-fold', { hasText: '小红书账号' }).first().waitFor({ timeout: TIMEOUT });
    await item(`lb:${X_ID}`).click();
    await detail().getByText('账号基本信息').waitFor({ timeout: TIMEOUT });
    await page.screenshot({ path: join(shots, 'accounts-07-detail-zh.png') });
  });
} catch {
  failed = true;
  await page.screenshot({ path: join(shots, 'accounts-FAILED.png') }).catch(() => {});
} finally {
  await context.close().catch(() => {});
  await stopChild(player);
  await stopChild(app.child);
  if (failed) {
    const log = join(home, '.rudevezivi', 'logs', 'app.log');
    if (existsSync(log)) console.log(readFileSync(log, 'utf8').split('\n').slice(-60).join('\n'));
  }
  rmSync(scratch, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
}
const passed = results.filter((r) => r[0] === 'PASS').length;
console.log(`accounts e2e: ${passed} passed, ${results.length - passed} failed`);
process.exit(failed ? 1 : 0);

// End-to-end: the Tool Plaza in the real application (--shell=browser, temporary HOME, free bridge
// ports) through Debian's Chromium: the home page, immediate publishing with the media-limit check,
// a post-sync instance's list entry, detail, synced posts and comments, and the creation form, in
// English and Chinese; then, with a scripted extension instance (fake_extension_player) reporting
// an X and a Xiaohongshu account taken into management, the account choices of the publishing and
// post-sync forms, and a video's thumbnail. Screenshots land in ui/test-results/toolplaza-*.png.
//   node e2e/toolplaza.e2e.mjs   (RDZ_APP: the executable; RDZ_PLAYER: the fake extension player; builds the UI first)
import { chromium } from 'playwright-core';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createServer as createNetServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startBrowserApp, stopApp } from './appProcess.mjs';

const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const repoDir = resolve(uiDir, '..');
const appPath = resolve(repoDir, process.env.RDZ_APP ?? 'build/rudevezivi');
const chromiumPath = process.env.RDZ_CHROMIUM ?? '/usr/bin/chromium';
const playerPath = resolve(repoDir, process.env.RDZ_PLAYER ?? 'build/tests/support/fake_extension_player');
const TIMEOUT = 20000;
const X_ID = '1500000001';
const XHS_ID = '5f00000000000000000000aa';

if (!existsSync(appPath)) {
  console.log(`tool plaza e2e: SKIPPED — no application at ${appPath} (set RDZ_APP)`);
  process.exit(0);
}
if (!existsSync(chromiumPath)) {
  console.log(`tool plaza e2e: SKIPPED — no Chromium at ${chromiumPath}`);
  process.exit(0);
}

const scratch = mkdtempSync(join(tmpdir(), 'rdz-plaza-e2e-'));
const distDir = join(scratch, 'dist');
const shots = join(uiDir, 'test-results');
mkdirSync(shots, { recursive: true });
execFileSync(process.execPath, [join(uiDir, 'node_modules/vite/bin/vite.js'), 'build', '--outDir', distDir, '--emptyOutDir'], { cwd: uiDir, stdio: 'ignore' });
const home = join(scratch, 'home');
const workspace = join(scratch, 'ws');
mkdirSync(workspace, { recursive: true });
for (const d of ['.config', '.cache', '.rudevezivi']) mkdirSync(join(home, d), { recursive: true });
// One synchronised prompt template in the application's home.
mkdirSync(join(home, '.rudevezivi', 'prompt-templates'), { recursive: true });
writeFileSync(join(home, '.rudevezivi', 'prompt-templates', 'manifest.json'), JSON.stringify({ plazaVersion: 7, items: [{ id: 'comment-lead-prospecting', version: '3' }] }));
writeFileSync(
  join(home, '.rudevezivi', 'prompt-templates', 'comment-lead-prospecting.json'),
  JSON.stringify({
    id: 'comment-lead-prospecting',
    name: 'Comment lead prospecting',
    description: 'Finds potential customers in the comments of your posts',
    category: 'acquisition',
    accountSelection: 'multiple',
    allowedPlatforms: ['xhs', 'douyin'],
    minIntervalMinutes: 30,
    systemPrompt: 'You look for buying intent in comments.',
    userPromptTemplate: '',
    version: '3',
    createdAt: '2026-01-01T00:00:00Z',
    updatedAt: '2026-02-03T00:00:00Z',
    tags: ['lead'],
  }),
);
// A 4:1 picture: outside Instagram's allowed aspect ratios, and cropped on X.
const wideImage = join(scratch, 'wide.png');
execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'color=size=400x100', '-frames:v', '1', wideImage]);
// A short video inside the workspace, for its thumbnail.
const clip = join(workspace, 'clip.mp4');
execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=10:duration=2', '-pix_fmt', 'yuv420p', clip]);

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
    local_bridge: { endpoint: `http://127.0.0.1:${restPort}`, fern_crest_ws: { ip: '127.0.0.1', port: wsPort }, rest_api: { ip: '127.0.0.1', port: restPort }, timeout_ms: 3000, sync_interval_ms: 60000 },
  }),
);

// The extension's golden answers for the X and Xiaohongshu profile queries; one instance with both accounts signed in.
const fixtures = join(repoDir, 'tests/fixtures/extension');
const answers = {};
for (const platform of ['x', 'xhs'])
  for (const name of ['request.query_x_basic_info', 'request.query_x_tabs_status', 'command.query_xhs_account_info']) {
    const file = join(fixtures, platform, `${name}.json`);
    if (existsSync(file)) answers[name] = { payload: JSON.parse(readFileSync(file, 'utf8')) };
  }
const signedIn = (platform, userId, name) => ({ platform, status: 'logged_in', lastCheckedAt: 0, account: { userId, displayName: name } });
const scenarioFile = join(scratch, 'scenario.json');
writeFileSync(
  scenarioFile,
  JSON.stringify({
    durationMs: 180000,
    instances: [{ instanceId: 'inst-a', instanceName: 'Chrome A', accounts: [signedIn('twitter', X_ID, 'Alice'), signedIn('xhs', XHS_ID, '小茶')], pingIntervalMs: 2000, answers }],
  }),
);
let player;

// A loopback fake model for prompt-tool runs: every turn answers one short text.
function sse(name, data) {
  return `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;
}
const model = createServer((req, res) => {
  let body = '';
  req.on('data', (c) => (body += c));
  req.on('end', () => {
    const json = JSON.parse(body || '{}');
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    res.write(sse('message_start', { type: 'message_start', message: { id: 'msg_1', type: 'message', role: 'assistant', model: json.model, content: [], usage: { input_tokens: 5, output_tokens: 0 } } }));
    res.write(sse('content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }));
    res.write(sse('content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'Scan finished: no new leads.' } }));
    res.write(sse('content_block_stop', { type: 'content_block_stop', index: 0 }));
    res.write(sse('message_delta', { type: 'message_delta', delta: { stop_reason: 'end_turn' }, usage: { output_tokens: 6 } }));
    res.write(sse('message_stop', { type: 'message_stop' }));
    res.end();
  });
});
await new Promise((r) => model.listen(0, '127.0.0.1', r));
const modelUrl = `http://127.0.0.1:${model.address().port}`;

const startApp = () => startBrowserApp({ appPath, distDir, home });

const results = [];
async function step(name, fn) {
  try {
    await fn();
    results.push(['PASS', name]);
    console.log(`PASS ${name}`);
  } catch (error) {
    results.push(['FAIL', name]);
    console.log(`FAIL ${name} — ${String(error?.message ?? error).split('\n')[0]}`);
    await page.screenshot({ path: join(shots, `toolplaza-FAILED-${name.replace(/[^a-z0-9]+/gi, '-')}.png`) }).catch(() => {});
    if (process.env.RDZ_E2E_LOG) {
      const { readFileSync } = await import('node:fs');
      try {
        console.log(readFileSync(join(home, '.rudevezivi', 'logs', 'app.log'), 'utf8').split('\n').slice(-40).join('\n'));
      } catch {}
    }
    process.exitCode = 1;
  }
}
const expect = (ok, what) => {
  if (!ok) throw new Error(what);
};

const app = await startApp();
const context = await chromium.launchPersistentContext(join(scratch, 'profile'), {
  executablePath: chromiumPath,
  headless: true,
  viewport: { width: 1320, height: 860 },
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const page = context.pages()[0] ?? (await context.newPage());
page.on('pageerror', (e) => console.log(`     page error: ${e.message}`));
if (process.env.RDZ_E2E_TRACE)
  page.on('websocket', (ws) => {
    ws.on('framesent', (f) => console.log(`  >> ${String(f.payload).slice(0, 160)}`));
    ws.on('framereceived', (f) => console.log(`  << ${String(f.payload).slice(0, 160)}`));
  });
const invoke = (cmd, args = {}) => page.evaluate(([c, a]) => window.__RUDEVEZIVI__.invoke(c, a), [cmd, args]);
const visible = (text) => page.getByText(text, { exact: false }).first().waitFor({ state: 'visible', timeout: TIMEOUT });
const shot = (name) => page.screenshot({ path: join(shots, `toolplaza-${name}.png`) });

async function setLanguage(language) {
  const prefs = await invoke('get_preferences');
  await invoke('save_preferences', { preferences: { ...prefs, language } });
  await page.reload();
  await page.waitForFunction(() => !!window.__RUDEVEZIVI__, null, { timeout: TIMEOUT });
}
async function openPlaza(label) {
  await page.locator('.activity-bar').waitFor({ timeout: TIMEOUT });
  await page.locator(`.activity-btn[aria-label="${label}"]`).click();
}
function sql(statement) {
  execFileSync('sqlite3', [join(workspace, '.rudevezivi', 'rudevezivi.db'), statement]);
}

let instanceId = '';
try {
  await page.goto(app.url);
  await page.waitForFunction(() => !!window.__RUDEVEZIVI__, null, { timeout: TIMEOUT });
  await setLanguage('en-US');

  await step('the home page lists the built-in tools', async () => {
    await page.locator('input[name=workspacePath]').fill(workspace);
    await page.locator('button', { hasText: /^(Open|打开)$/ }).first().click();
    await openPlaza('Tool Plaza');
    await page.locator('[data-testid=plaza-home]').waitFor({ timeout: TIMEOUT });
    await visible('Built-in tools');
    expect((await page.locator('.plaza-card[data-tool]').count()) === 3, 'three built-in tools expected');
    await visible('Article Sync & Auto Reply');
    await visible('No tool instances currently running');
    await page.locator('[data-template=comment-lead-prospecting]').waitFor({ timeout: TIMEOUT });
    await shot('01-home-en');
    await page.getByRole('tab', { name: 'Follower Growth' }).click();
    await visible('No tools in this category');
    await page.getByRole('tab', { name: 'Lead Generation' }).click();
    await page.locator('[data-template=comment-lead-prospecting]').click();
    await page.locator('[data-testid=template-detail]').waitFor({ timeout: TIMEOUT });
    await visible('You look for buying intent in comments.');
    await visible('Multi-account');
    await visible('v3');
    await shot('01b-template-detail-en');
    await page.getByRole('button', { name: 'Start creating' }).click();
    // Creating a tool starts a chat session; with no AI provider set up the app says so.
    await visible('AI model service not ready');
    await page.getByRole('button', { name: 'Cancel', exact: true }).click();
    await page.locator('[data-testid=plaza-home]').waitFor({ timeout: TIMEOUT });
  });

  await step('immediate publishing checks the media against the chosen platforms', async () => {
    await page.locator('[data-tool=tool-immediate]').click();
    await page.locator('[data-testid=immediate-publish]').waitFor({ timeout: TIMEOUT });
    await page.locator('[data-testid=media-path-input]').fill(wideImage);
    await page.locator('[data-testid=media-path-input]').press('Enter');
    await visible('wide.png');
    await visible('Optional when media attached');
    await page.locator('.plaza-platforms [data-platform=instagram]').click();
    await page.locator('.plaza-platforms [data-platform=twitter]').click();
    await visible('Instagram Account');
    await visible('No available accounts. Please add and manage Instagram accounts in Account Management first.');
    // Instagram refuses the ratio (an error that blocks), X would crop it (a warning).
    await page.locator('[data-testid=limit-errors]').waitFor({ timeout: TIMEOUT });
    const errors = await page.locator('[data-testid=limit-errors]').innerText();
    expect(errors.includes('wide.png') && errors.includes('Instagram：'), `errors: ${errors}`);
    const warnings = await page.locator('[data-testid=limit-warnings]').innerText();
    expect(warnings.includes('wide.png'), `warnings: ${warnings}`);
    expect(await page.locator('[data-testid=publish-submit]').isDisabled(), 'submit should be blocked');
    await shot('02-immediate-publish-en');
  });

  await step('a post-sync instance shows in the list and its detail', async () => {
    const created = await invoke('create_post_sync_instance', {
      request: { config: { name: 'My X sync', platform: 'twitter', accountId: 'acc-1', syncRangeDays: 7, intervalMinutes: 120, commentReply: { enabled: true, aiReplyRequirement: 'Be brief.' } } },
    });
    instanceId = created.id;
    const now = Date.now();
    const values = Array.from({ length: 12 }, (_, i) => {
      const at = new Date(now - i * 3600_000).toISOString().replace('Z', '+00:00');
      return `('p-${i}', '${instanceId}', 'twitter', 'post${i}', 'Post title ${i}\n\nBody of post ${i}', '["https://img.example/${i}.jpg"]', '${at}', ${i}, ${i + 1}, ${10 * i}, 0, 0, '{}', '${at}', '${at}')`;
    });
    sql(`INSERT INTO synced_posts (id, instance_id, platform, platform_post_id, content, media_urls, posted_at, like_count, comment_count, view_count, share_count, collect_count, raw_data, fetched_at, updated_at) VALUES ${values.join(',')};`);
    sql(`INSERT INTO synced_comments (instance_id, post_id, platform_comment_id, author, content, fetched_at, status, ai_reply_content, replied_at) VALUES ('${instanceId}', 'post0', 'c1', 'Ann', 'Nice one!', '2026-01-01T00:00:00+00:00', 'replied', 'Thank you!', '2026-01-01T01:00:00+00:00'), ('${instanceId}', 'post1', 'c2', NULL, 'Price?', '2026-01-01T00:00:01+00:00', 'failed', NULL, NULL);`);
    await page.reload();
    await openPlaza('Tool Plaza');
    await page.locator(`.plaza-item[data-item="${instanceId}"]`).waitFor({ timeout: TIMEOUT });
    await visible('Running');
    await page.locator(`.plaza-item[data-item="${instanceId}"]`).click();
    await page.locator('[data-testid=post-sync-detail]').waitFor({ timeout: TIMEOUT });
    await visible('X Twitter · Idle · Enabled');
    const strategy = await page.locator('[data-testid=sync-strategy]').innerText();
    expect(strategy.includes('Last 7 days') && strategy.includes('20 posts/fetch') && strategy.includes('Every 24 minutes'), `strategy: ${strategy}`);
    await visible('Be brief.');
    await shot('03-post-sync-detail-en');
  });

  await step('running by hand reports the refusal for an account that is not managed', async () => {
    await page.locator('[data-testid=run-now]').click();
    await visible('is not managed. Please add this account to management first.');
  });

  await step('synced posts page by ten and comments filter by status', async () => {
    await page.getByRole('tab', { name: 'Synced posts' }).click();
    await visible('12 posts total');
    await visible('Post title 0');
    await visible('Page 1 of 2');
    await page.locator('[data-testid=pager] .chip', { hasText: '2' }).click();
    await visible('Post title 11');
    await shot('04-synced-posts-en');
    await page.getByRole('tab', { name: 'Comments' }).click();
    await visible('Comments: 2');
    await visible('Retry all failed (1)');
    await page.locator('[data-testid=comments] .chip', { hasText: 'Replied' }).click();
    await visible('Nice one!');
    await page.getByRole('button', { name: 'AI reply content' }).click();
    await visible('Thank you!');
    await shot('05-comments-en');
    await page.locator('[data-testid=comments] .chip', { hasText: 'All' }).click();
    await page.getByRole('button', { name: 'Retry all failed (1)' }).click();
    await visible('Pending reply (1)');
  });

  await step('pausing from the menu updates the header and the list badge', async () => {
    await page.getByRole('tab', { name: 'Details' }).click();
    await page.getByRole('button', { name: 'More actions' }).click();
    await page.getByRole('menuitem', { name: 'Pause' }).click();
    await visible('Post sync and auto-reply paused');
    await visible('X Twitter · Paused · Disabled');
    await page.locator(`.plaza-item[data-item="${instanceId}"]`, { hasText: 'Paused' }).waitFor({ timeout: TIMEOUT });
  });

  await step('a prompt tool is listed as an AI-generated tool and opens its detail', async () => {
    const task = await invoke('create_task', {
      config: { name: 'Daily lead scan', description: 'Scan new comments for buying intent.', type: 'immediate', execution_mode: 'ai_session', script_path: '', tags: ['prompt-tool', 'xhs'], user_description: 'Only Xiaohongshu.' },
    });
    const taskId = typeof task === 'string' ? task : task.id;
    await page.locator(`.plaza-item[data-item="${taskId}"]`).waitFor({ timeout: TIMEOUT });
    await visible('AI-generated tool');
    await page.locator(`.plaza-item[data-item="${taskId}"]`).click();
    await page.locator('[data-testid=prompt-tool-detail]').waitFor({ timeout: TIMEOUT });
    await visible('Scan new comments for buying intent.');
    await visible('Only Xiaohongshu.');
    await page.getByRole('tab', { name: 'Execution History' }).click();
    await visible('No execution history');
    await shot('05b-prompt-tool-en');
  });

  await step('a prompt tool is edited in its dialog and a run opens its transcript', async () => {
    await page.getByRole('button', { name: 'More actions' }).click();
    await page.getByRole('menuitem', { name: 'Edit Tool' }).click();
    const dialog = page.locator('[data-testid=prompt-tool-edit]');
    await dialog.waitFor({ timeout: TIMEOUT });
    expect((await dialog.locator('[data-testid=edit-tags]').inputValue()) === 'xhs', 'the platform tags box should hold xhs');
    await dialog.locator('[data-testid=edit-name]').fill('');
    await dialog.locator('[data-testid=edit-save]').click();
    await dialog.getByText('Please enter a task name').waitFor({ timeout: TIMEOUT });
    await dialog.locator('[data-testid=edit-name]').fill('Hourly lead scan');
    await dialog.locator('[data-testid=edit-tags]').fill('');
    await dialog.locator('[data-testid=edit-schedule-interval]').click();
    await dialog.locator('[data-testid=edit-interval-unit]').selectOption('minutes');
    expect((await dialog.locator('[data-testid=edit-interval-value]').inputValue()) === '5', 'switching to minutes sets 5');
    await dialog.locator('[data-testid=edit-interval-value]').selectOption('45');
    await shot('05c-prompt-tool-edit-en');
    await dialog.locator('[data-testid=edit-save]').click();
    await visible('Changes saved');
    await dialog.waitFor({ state: 'detached', timeout: TIMEOUT });
    const taskId = await page.locator('.plaza-item', { hasText: 'Hourly lead scan' }).getAttribute('data-item', { timeout: TIMEOUT });
    const detail = await invoke('get_task_detail', { taskId });
    const tags = typeof detail.task.tags === 'string' ? JSON.parse(detail.task.tags) : detail.task.tags;
    expect(JSON.stringify(tags) === '["prompt-tool"]', `tags ${JSON.stringify(tags)}`);
    expect(detail.task.intervalSeconds === 2700 || detail.task.interval_seconds === 2700, `interval ${JSON.stringify(detail.task)}`);
    await page.locator('[data-testid=prompt-tool-status]', { hasText: '45' }).waitFor({ timeout: TIMEOUT });
    await invoke('save_ai_config', {
      config: {
        providers: [{ id: 'fake', name: 'Fake model', api_key: 'sk-e2e', base_url: modelUrl, model: 'fake-model', enabled: true, protocol: 'anthropic', effort_level: 'medium' }],
        active_provider: 'fake',
        managed_effort_level: 'medium',
      },
    });
    await page.locator('[data-testid=prompt-tool-run]').click();
    await page.locator('[data-testid=transcript-dialog]').waitFor({ timeout: TIMEOUT });
    await page.locator('[data-testid=transcript-dialog]').getByText('Scan finished: no new leads.').waitFor({ timeout: TIMEOUT });
    await shot('05d-prompt-tool-transcript-en');
    await page.locator('.modal-header button').last().click();
    await page.locator('[data-testid=prompt-tool-history] li').first().waitFor({ timeout: TIMEOUT });
  });

  await step('a list item opens its context menu on a right click', async () => {
    const item = page.locator(`.plaza-item[data-item="${instanceId}"]`);
    await item.click({ button: 'right' });
    const menu = page.locator('[data-testid=plaza-item-menu]');
    await menu.waitFor({ timeout: TIMEOUT });
    await shot('05e-context-menu-en');
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached', timeout: TIMEOUT });
    await item.click({ button: 'right' });
    await menu.getByRole('menuitem', { name: 'Open' }).click();
    await page.locator('[data-testid=post-sync-detail]').waitFor({ timeout: TIMEOUT });
  });

  await step('the views follow the Chinese interface', async () => {
    await setLanguage('zh-CN');
    await openPlaza('工具广场');
    await page.locator('[data-testid=plaza-home]').waitFor({ timeout: TIMEOUT });
    await visible('内置工具');
    await visible('文章同步与自动回复');
    await shot('06-home-zh');
    await page.locator(`.plaza-item[data-item="${instanceId}"]`).click();
    await visible('X 推特 · 已暂停 · 已停用');
    await visible('20 条/次');
    await shot('07-post-sync-detail-zh');
    await page.locator('.plaza-browse').click();
    await page.locator('[data-tool=tool-post-sync]').click();
    await page.locator('[data-testid=post-sync-form]').waitFor({ timeout: TIMEOUT });
    await page.locator('[data-testid=post-sync-form] [data-platform=twitter]').click();
    await visible('该平台的已管理账号都已在同步任务中');
    expect(await page.locator('[data-testid=sync-submit]').isDisabled(), 'create should need an account');
    await shot('08-post-sync-form-zh');
    await page.locator('.plaza-browse').click();
    await page.locator('[data-tool=tool-immediate]').click();
    await visible('发布平台');
    await shot('09-immediate-publish-zh');
  });

  if (existsSync(playerPath)) {
    player = spawn(playerPath, [scenarioFile, '--ws-port', String(wsPort), '--rest-port', String(restPort)], { stdio: ['ignore', 'ignore', 'pipe'] });
    player.stderr.on('data', () => {});
    await step('the forms offer the managed online accounts of the extension', async () => {
      await setLanguage('en-US');
      const deadline = Date.now() + TIMEOUT;
      for (;;) {
        const x = await invoke('get_unmanaged_online_accounts').catch(() => []);
        const xhs = await invoke('get_xhs_accounts').catch(() => []);
        if (x.some((a) => a.twitterId === X_ID) && xhs.some((a) => a.xhsUserId === XHS_ID)) break;
        expect(Date.now() < deadline, 'the extension accounts never showed');
        await page.waitForTimeout(300);
      }
      await invoke('add_account_to_management', { twitterId: X_ID });
      await invoke('add_xhs_account_to_management', { xhsUserId: XHS_ID });
      await openPlaza('Tool Plaza');
      await page.locator('.plaza-browse').click();
      await page.locator('[data-tool=tool-immediate]').click();
      await page.locator('[data-testid=immediate-publish]').waitFor({ timeout: TIMEOUT });
      for (const p of ['twitter', 'xhs']) {
        const on = await page.locator(`.plaza-platforms [data-platform=${p}]`).getAttribute('aria-pressed');
        if (on !== 'true') await page.locator(`.plaza-platforms [data-platform=${p}]`).click();
      }
      const xBox = page.locator('[data-accounts=twitter]');
      await xBox.getByText('Alice').first().waitFor({ timeout: TIMEOUT });
      await xBox.getByText('Online').first().waitFor({ timeout: TIMEOUT });
      await page.locator('[data-accounts=xhs]').getByText('小茶').first().waitFor({ timeout: TIMEOUT });
      await page.locator('[data-testid=media-path-input]').fill(clip);
      await page.locator('[data-testid=media-path-input]').press('Enter');
      const thumb = page.locator('.plaza-media li', { hasText: 'clip.mp4' }).locator('[data-testid=media-thumb]');
      await thumb.waitFor({ timeout: TIMEOUT });
      expect(((await thumb.getAttribute('src')) ?? '').startsWith('data:image/jpeg;base64,'), 'the video has no thumbnail');
      await shot('10-immediate-publish-accounts-en');
      await page.locator('.plaza-browse').click();
      await page.locator('[data-tool=tool-post-sync]').click();
      await page.locator('[data-testid=post-sync-form]').waitFor({ timeout: TIMEOUT });
      await page.locator('[data-testid=post-sync-form] [data-platform=twitter]').click();
      await page.locator('[data-testid=post-sync-form]').getByText('Alice').first().waitFor({ timeout: TIMEOUT });
      await page.locator('[data-testid=post-sync-form] [data-platform=xhs]').click();
      await page.locator('[data-testid=post-sync-form]').getByText('小茶').first().waitFor({ timeout: TIMEOUT });
      await shot('11-post-sync-form-accounts-en');
    });
  } else {
    console.log(`SKIP the forms' accounts — no fake extension player at ${playerPath}`);
  }
} catch (error) {
  console.log(`FAIL set-up — ${String(error?.message ?? error).split('\n')[0]}`);
  await page.screenshot({ path: join(shots, 'toolplaza-FAILED-setup.png') }).catch(() => {});
  process.exitCode = 1;
} finally {
  await context.close();
  if (player && player.exitCode === null) {
    const gone = new Promise((r) => player.once('exit', r));
    player.kill('SIGTERM');
    await Promise.race([gone, new Promise((r) => setTimeout(r, 5000))]);
  }
  await stopApp(app);
  model.close();
  if (process.env.RDZ_E2E_KEEP) console.log(`kept ${scratch}`);
  else rmSync(scratch, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
}
console.log(`tool plaza e2e: ${results.filter((r) => r[0] === 'PASS').length} passed, ${results.filter((r) => r[0] === 'FAIL').length} failed`);

// End-to-end: a user chats with the agent in the real application (--shell=browser, temporary HOME)
// through Debian's Chromium, against a loopback fake model that calls a tool and then answers. The
// streamed answer, the tool call and the request end reach the window; the conversation is in the
// workspace database and comes back after a restart; token usage is counted. Around it, the panel:
// Markdown answers, a pasted image, the dock of running sessions, the new-messages pill, "load
// more", a product-guide session from the settings and Resend after a crash. Screenshots of the
// chat in English and Chinese land in ui/test-results/.
//   node src/chat/e2e/chat.e2e.mjs   (RDZ_APP: the executable; builds the UI first)
import { chromium } from 'playwright-core';
import { execFileSync, spawn } from 'node:child_process';
import { appendFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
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
const LIST_ITEMS = Array.from({ length: 40 }, (_, i) => `- step ${i + 1}`).join('\n');
// A 1×1 PNG.
const PNG_B64 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
// 30,000 characters: cut to its head and tail until revealed.
const LONG_THINKING = Array.from({ length: 3000 }, (_, i) => `idea ${String(i).padStart(4, '0')}.`).join('');
const asked = new Map();
let releaseBackground;
const backgroundGate = new Promise((r) => (releaseBackground = r));
// Scripted answers of the chat panel steps; anything else gets the tool call, then the answer.
function respond(userText, body) {
  const times = (key) => {
    asked.set(key, (asked.get(key) ?? 0) + 1);
    return asked.get(key);
  };
  if (JSON.stringify(body.system ?? '').includes('Feature Module Index')) return { pieces: ['Guide ', 'answer.'] };
  if (userText.includes('markdown please'))
    return { pieces: ['Here is **the plan**:\n\n', LIST_ITEMS, '\n\nRun `npm test` then <script>window.__pwned = 1</script><img src=x onerror="window.__pwned = 2"> done.'] };
  if (userText.includes('what is in the picture')) return { pieces: ['A single ', 'dot.'] };
  if (userText.includes('slow answer please')) return { pieces: ['Working on it', ' ...done'], pauseMs: 20000 };
  if (userText.includes('finish in background')) return { pieces: ['Background ', 'answer done.'], gate: backgroundGate };
  if (userText.includes('flaky model please')) return times('flaky') === 1 ? { status: 529, retryAfter: 4 } : { pieces: ['Recovered ', 'answer.'] };
  if (userText.includes('think long please')) return { thinking: LONG_THINKING, pieces: ['Thought ', 'it through.'], pauseMs: 1500 };
  if (userText.includes('stall before restart')) return times('restart') === 1 ? { pieces: ['Stalling', ' forever'], pauseMs: 20000 } : { pieces: ['Resent ', 'answer.'] };
  return null;
}
const model = await startFakeModel({ readPath: join(workspace, 'launch.md'), answer: ANSWER, respond });

function startApp() {
  return new Promise((resolvePromise, reject) => {
    const child = spawn(appPath, ['--shell=browser', '--no-open', `--ui-dir=${distDir}`], {
      env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_CACHE_HOME: join(home, '.cache'), RUDEVEZIVI_UPDATE_BASE_URL: 'http://127.0.0.1:1', RUDEVEZIVI_MODELS_URL: 'off' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    // The log lines must be read: a full pipe would stop the application mid-run. RDZ_E2E_LOG names a
    // file that keeps them (for looking into a failure).
    if (process.env.RDZ_E2E_LOG) child.stderr.on('data', (chunk) => appendFileSync(process.env.RDZ_E2E_LOG, chunk));
    else child.stderr.resume();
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
async function stopApp(app, signal = 'SIGTERM') {
  app.child.removeAllListeners('exit');
  if (app.child.exitCode !== null || app.child.signalCode !== null) return;
  const gone = new Promise((r) => app.child.once('exit', r));
  app.child.kill(signal);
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
    const took = await chat().locator('[data-testid=chat-tool-duration]').first().innerText();
    expect(/^\d+\.\ds$/.test(took), `tool duration "${took}"`);
    // A tool row opened while it ran closes again once it succeeded.
    expect(!(await chat().locator('[data-testid=chat-tool-call]').first().evaluate((el) => el.open)), 'the finished tool row stayed open');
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


  // ---- the chat panel around the conversation: its own session from here on ----
  const messagesList = () => chat().locator('[data-testid=chat-messages]');
  async function say(text) {
    await chat().locator('textarea').fill(text);
    await chat().locator('textarea').press('Enter');
  }
  await chat().getByRole('button', { name: 'New Session', exact: true }).click();
  await chat().getByText('No messages in this chat yet').waitFor({ timeout: TIMEOUT });

  await step('answers render as Markdown and raw HTML stays text', async () => {
    await say('markdown please');
    await chat().locator('.chat-md strong', { hasText: 'the plan' }).waitFor({ timeout: TIMEOUT });
    await chat().locator('.chat-md', { hasText: 'done.' }).waitFor({ timeout: TIMEOUT });
    expect((await chat().locator('.chat-md li').count()) === 40, 'the list did not render');
    expect((await chat().locator('.chat-md code', { hasText: 'npm test' }).count()) === 1, 'no inline code');
    expect((await page.evaluate(() => window.__pwned)) === undefined, 'model HTML ran in the page');
    expect((await chat().locator('.chat-md script, .chat-md img').count()) === 0, 'model HTML reached the page');
    expect((await messagesList().innerText()).includes('<script>'), 'the raw HTML is not shown as text');
  });

  await step('a pasted image is sent to the model with the message', async () => {
    await chat().locator('textarea').evaluate((el, b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const data = new DataTransfer();
      data.items.add(new File([bytes], 'dot.png', { type: 'image/png' }));
      el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    }, PNG_B64);
    await chat().locator('[data-testid=chat-attachments]', { hasText: 'dot.png' }).waitFor({ timeout: TIMEOUT });
    await say('what is in the picture?');
    await chat().locator('[data-testid=chat-assistant-message]', { hasText: 'A single dot.' }).waitFor({ timeout: TIMEOUT });
    expect((await chat().locator('[data-testid=chat-attachments]').count()) === 0, 'the composer kept the attachment');
    await chat().locator('[data-testid=chat-user-message] .chat-bubble-files').last().waitFor({ timeout: TIMEOUT });
    const turn = model.seen.at(-1).body.messages.at(-1);
    const image = (Array.isArray(turn.content) ? turn.content : []).find((b) => b.type === 'image');
    expect(image && image.source?.data === PNG_B64, `the model got no image: ${JSON.stringify(turn).slice(0, 300)}`);
  });
  await page.screenshot({ path: join(shots, 'chat-markdown-en.png') });

  await step('a running session shows in the dock while another one is open', async () => {
    await say('slow answer please');
    await chat().locator('[data-testid=chat-assistant-message]', { hasText: 'Working on it' }).waitFor({ timeout: TIMEOUT });
    await chat().getByRole('button', { name: 'New Session', exact: true }).click();
    await chat().getByText('No messages in this chat yet').waitFor({ timeout: TIMEOUT });
    const chip = chat().locator('[data-testid=chat-dock-chip]', { hasText: /\d:\d\d/ });
    await chip.waitFor({ timeout: TIMEOUT });
    await page.locator('[data-testid=chat-indicator]', { hasText: '1 running' }).waitFor({ timeout: TIMEOUT });
    await page.screenshot({ path: join(shots, 'chat-dock-en.png') });
    await chip.click();
    await chat().locator('[data-testid=chat-assistant-message]', { hasText: 'Working on it' }).waitFor({ timeout: TIMEOUT });
    await chat().locator('button.chat-send:not([disabled])', { hasText: 'Stop generation' }).click();
    await chat().locator('[data-testid=chat-dock-chip]', { hasText: 'Interrupted' }).waitFor({ timeout: TIMEOUT });
    await chat().locator('textarea:not([disabled])').waitFor({ timeout: TIMEOUT });
  });

  await step('output that arrived while scrolled up shows the new-messages pill', async () => {
    await say('finish in background');
    await chat().locator('[data-testid=chat-assistant-message]', { hasText: 'Background' }).waitFor({ timeout: TIMEOUT });
    await messagesList().evaluate((el) => {
      el.scrollTop = 0;
      el.dispatchEvent(new Event('scroll'));
    });
    await chat().getByRole('button', { name: 'New Session', exact: true }).click();
    await chat().getByText('No messages in this chat yet').waitFor({ timeout: TIMEOUT });
    releaseBackground();
    const unread = chat().locator('[data-testid=chat-dock-chip]', { hasText: 'Unread' });
    await unread.waitFor({ timeout: TIMEOUT });
    await unread.click();
    const pill = chat().locator('[data-testid=chat-new-messages]');
    await pill.waitFor({ timeout: TIMEOUT });
    expect((await pill.innerText()).includes('new messages'), 'pill text');
    expect((await messagesList().evaluate((el) => el.scrollTop)) < 50, 'the scroll position was not kept');
    await pill.click();
    await pill.waitFor({ state: 'detached', timeout: TIMEOUT });
    await chat().locator('[data-testid=chat-assistant-message]', { hasText: 'Background answer done.' }).waitFor({ timeout: TIMEOUT });
  });

  await step('a retried model request shows the retry notice in amber, then the answer', async () => {
    await chat().getByRole('button', { name: 'New Session', exact: true }).click();
    await chat().getByText('No messages in this chat yet').waitFor({ timeout: TIMEOUT });
    await say('flaky model please');
    const line = chat().locator('[data-testid=chat-status-line].chat-status-retry');
    await line.waitFor({ timeout: TIMEOUT });
    const text = await line.innerText();
    expect(text.includes('重试'), `retry line "${text}"`);
    const colour = await line.evaluate((el) => getComputedStyle(el).color);
    await page.screenshot({ path: join(shots, 'chat-retry-en.png') });
    const [r, g, b] = colour.match(/\d+/g).map(Number);
    expect(r > g && g > b && r - b > 100, `the retry notice is not amber: ${colour}`);
    await chat().locator('[data-testid=chat-assistant-message]', { hasText: 'Recovered answer.' }).waitFor({ timeout: TIMEOUT });
    await line.waitFor({ state: 'detached', timeout: TIMEOUT });
  });

  await step('a long thinking text is cut and revealed 8,192 characters per click', async () => {
    await say('think long please');
    await chat().locator('[data-testid=chat-assistant-message]', { hasText: 'Thought it through.' }).waitFor({ timeout: TIMEOUT });
    const thinking = chat().locator('details.chat-thinking').last();
    await thinking.locator('summary').click();
    const cut = thinking.locator('[data-testid=chat-thinking-cut]');
    await cut.getByText('19760 characters omitted').waitFor({ timeout: TIMEOUT });
    expect((await cut.innerText()).includes('idea 2999.'), 'the tail is not shown');
    await thinking.locator('.chat-thinking-gap').scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(shots, 'chat-thinking-en.png') });
    const more = thinking.locator('[data-testid=chat-thinking-more]');
    expect((await more.innerText()) === 'Load the remaining 19760 characters', `button "${await more.innerText()}"`);
    await more.click();
    await cut.getByText('11568 characters omitted').waitFor({ timeout: TIMEOUT });
    await more.click();
    expect((await more.innerText()) === 'Show full text', `button "${await more.innerText()}"`);
    await more.click();
    await cut.waitFor({ state: 'detached', timeout: TIMEOUT });
    expect((await thinking.locator('.chat-thinking-text').innerText()).length === LONG_THINKING.length, 'the full text is not shown');
  });

  await step('the history loads 50 sessions and more on demand', async () => {
    for (let i = 0; i < 50; i++) await invoke('create_new_session', { workingDir: workspace, sessionType: 'general', templateId: null, activate: false });
    await chat().getByRole('button', { name: 'New Session', exact: true }).click();
    await chat().getByText('No messages in this chat yet').waitFor({ timeout: TIMEOUT });
    await chat().getByRole('button', { name: 'Chat History' }).click();
    const rows = chat().locator('[data-testid=chat-history] [role=listitem]');
    await rows.first().waitFor({ timeout: TIMEOUT });
    expect((await rows.count()) === 50, `${await rows.count()} rows`);
    await chat().locator('[data-testid=chat-load-more]').click();
    await chat().locator('[data-testid=chat-load-more]').waitFor({ state: 'detached', timeout: TIMEOUT });
    const total = (await invoke('list_ai_sessions', { workingDir: workspace, limit: 500, offset: 0, search: null })).length;
    expect((await rows.count()) === total && total > 50, `${await rows.count()} rows of ${total}`);
    await chat().getByRole('tab', { name: 'Needs attention' }).click();
    await page.screenshot({ path: join(shots, 'chat-history-en.png') });
    await chat().getByRole('button', { name: 'Chat History' }).click();
  });

  await step('"Explain with AI" in the settings starts a product-guide session', async () => {
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('rudevezivi-open-settings', { detail: { section: 'preferences' } })));
    await page.getByRole('button', { name: /Explain with AI/ }).click();
    await chat().locator('[data-testid=chat-assistant-message]', { hasText: 'Guide answer.' }).waitFor({ timeout: TIMEOUT });
    const list = await invoke('list_ai_sessions', { workingDir: workspace, limit: 500, offset: 0, search: null });
    expect(list.some((s) => s.session_type === 'product_guide'), 'no product-guide session was stored');
  });

  let stalled;
  await step('a turn cut by a restart can be resent', async () => {
    await chat().getByRole('button', { name: 'New Session', exact: true }).click();
    await chat().getByText('No messages in this chat yet').waitFor({ timeout: TIMEOUT });
    await say('stall before restart');
    await chat().locator('[data-testid=chat-assistant-message]', { hasText: 'Stalling' }).waitFor({ timeout: TIMEOUT });
    stalled = (await invoke('list_ai_session_states')).find((r) => r.status === 'working')?.session_id;
    expect(!!stalled, 'no running session');
    // The application dies mid-turn (a clean quit would cancel the request instead).
    await stopApp(app, 'SIGKILL');
  });

  await step('the conversation is there after a restart, in Chinese', async () => {
    await stopApp(app);
    app = await startApp();
    await openApp('zh-CN');
    await pickWorkspace();
    await chat().getByRole('button', { name: '会话历史' }).click();
    await chat().getByRole('tab', { name: '全部' }).waitFor({ timeout: TIMEOUT });
    await page.screenshot({ path: join(shots, 'chat-history-zh.png') });
    await invoke('plugin:event|emit', { event: 'rudevezivi-chat-focus-request', payload: { sessionId } });
    await chat().locator('[data-testid=chat-user-message]', { hasText: 'When is the launch?' }).waitFor({ timeout: TIMEOUT });
    await chat().locator('[data-testid=chat-assistant-message]', { hasText: 'The launch is on Friday at 10:00.' }).waitFor({ timeout: TIMEOUT });
    await chat().locator('[data-testid=chat-tool-call]', { hasText: '完成' }).waitFor({ timeout: TIMEOUT });
    const loaded = await invoke('load_ai_session', { workingDir: workspace, sessionId });
    expect(loaded.messages.length === 2 && loaded.messages[1].status === 'completed', 'stored conversation differs');
  });
  await page.screenshot({ path: join(shots, 'chat-zh.png') });

  await step('a stored long thinking text is cut in Chinese too', async () => {
    const list = await invoke('list_ai_sessions', { workingDir: workspace, limit: 500, offset: 0, search: null });
    const thought = list.find((s) => s.title.startsWith('flaky model'));
    expect(!!thought, 'no session of the thinking turn');
    await invoke('plugin:event|emit', { event: 'rudevezivi-chat-focus-request', payload: { sessionId: thought.id } });
    await chat().locator('[data-testid=chat-assistant-message]', { hasText: 'Thought it through.' }).waitFor({ timeout: TIMEOUT });
    const thinking = chat().locator('details.chat-thinking').last();
    await thinking.locator('summary').click();
    await thinking.getByText('已省略 19760 个字符').waitFor({ timeout: TIMEOUT });
    await thinking.locator('[data-testid=chat-thinking-more]', { hasText: '加载剩余 19760 个字符' }).waitFor({ timeout: TIMEOUT });
    await thinking.locator('.chat-thinking-gap').scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(shots, 'chat-thinking-zh.png') });
  });

  await step('the interrupted turn offers 重新发送 and sends it again', async () => {
    await invoke('plugin:event|emit', { event: 'rudevezivi-chat-focus-request', payload: { sessionId: stalled } });
    await chat().getByText('本轮已中断').waitFor({ timeout: TIMEOUT });
    await chat().locator('[data-testid=chat-mode]').click();
    await chat().getByText('模式').first().waitFor({ timeout: TIMEOUT });
    await page.screenshot({ path: join(shots, 'chat-interrupted-zh.png') });
    await page.keyboard.press('Escape');
    await chat().locator('[data-testid=chat-resend]', { hasText: '重新发送' }).click();
    await chat().locator('[data-testid=chat-assistant-message]', { hasText: 'Resent answer.' }).waitFor({ timeout: TIMEOUT });
  });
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

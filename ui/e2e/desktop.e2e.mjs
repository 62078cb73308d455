// End-to-end: the real application in --shell=browser mode, driven through Debian's Chromium as a
// new user would, in both languages and at 1280×800, 900×700 and 640×480. Every run uses a
// temporary HOME; screenshots of every size and language stay in ui/test-results/desktop-*.png.
//   node e2e/desktop.e2e.mjs   (RDZ_APP: the executable, default build/rudevezivi; needs ui/dist)
import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const repoDir = resolve(uiDir, '..');
const distDir = join(uiDir, 'dist');
const resultsDir = join(uiDir, 'test-results');
const appPath = resolve(repoDir, process.env.RDZ_APP ?? 'build/rudevezivi');
const chromiumPath = process.env.RDZ_CHROMIUM ?? '/usr/bin/chromium';
const TIMEOUT = 15000;
const SIZES = [
  [1280, 800],
  [900, 700],
  [640, 480],
];

// The few texts the checks read, per interface language.
const T = {
  'en-US': {
    selectLocal: 'Select local directory',
    chooseThisFolder: 'Choose this folder',
    notExist: /does not exist/,
    notAbsolute: /must be absolute/,
    notFolder: /is not a folder/,
    move: 'Move',
    cancel: 'Cancel',
    confirmDelete: 'Confirm Delete',
    reveal: 'Show in file manager',
    revealFailed: /No file manager could show this location/,
    closeWorkspace: 'Close workspace',
    switchWorkspace: 'Switch workspace…',
    removeFromList: 'Remove from list',
    disconnected: /Disconnected from Rudevezivi/,
    chooseWorkspace: 'Choose a workspace to get started',
    help: 'Help',
    openWithSystem: "Open with the system's app",
    settingsAi: 'AI API configuration',
  },
  'zh-CN': {
    selectLocal: '选择本地目录',
    chooseThisFolder: '选择此文件夹',
    notExist: /工作区文件夹不存在/,
    notAbsolute: /必须是绝对路径/,
    notFolder: /不是文件夹/,
    move: '移动',
    cancel: '取消',
    confirmDelete: '确认删除',
    reveal: '在文件管理器中显示',
    revealFailed: /没有可用的文件管理器/,
    closeWorkspace: '关闭工作区',
    switchWorkspace: '切换工作区…',
    removeFromList: '从列表中移除',
    disconnected: /连接已断开/,
    chooseWorkspace: '选择一个工作区开始使用',
    help: '使用帮助',
    openWithSystem: '用系统应用打开',
    settingsAi: 'AI API 配置',
  },
};

if (!existsSync(appPath)) {
  console.log(`desktop e2e: SKIPPED — no application at ${appPath} (set RDZ_APP)`);
  process.exit(0);
}
if (!existsSync(chromiumPath)) {
  console.log(`desktop e2e: SKIPPED — no Chromium at ${chromiumPath}`);
  process.exit(0);
}
if (!existsSync(join(distDir, 'index.html'))) {
  console.error('desktop e2e: ui/dist is missing; run `npm run build` first');
  process.exit(1);
}
mkdirSync(resultsDir, { recursive: true });

// ---- fixtures ----
const scratch = mkdtempSync(join(tmpdir(), 'rdz-desktop-e2e-'));
const home = join(scratch, 'home');
const workspace = join(home, 'projects', 'ws');
const fakeBin = join(scratch, 'bin');
for (const d of ['.config', '.cache', 'projects/ws/docs', 'projects/ws/archive', 'projects/ws/deep/inner']) mkdirSync(join(home, d), { recursive: true });
mkdirSync(fakeBin, { recursive: true });
// No file manager answers on this machine: the opener notes what it was asked for and finds no application.
const openerLog = join(scratch, 'xdg-open.log');
writeFileSync(join(fakeBin, 'xdg-open'), `#!/bin/sh\necho "$1" >> '${openerLog}'\nexit 3\n`);
chmodSync(join(fakeBin, 'xdg-open'), 0o755);
writeFileSync(join(workspace, 'docs', 'readme.md'), '# Project notes\n\nSome **bold** words and `code`.\n\n- first item\n- second item\n');
writeFileSync(join(workspace, 'notes.txt'), 'plain notes');
writeFileSync(join(workspace, 'deep', 'inner', 'leaf.txt'), 'leaf');
// A 2×2 PNG, a short WAV tone, a one-page PDF and a one-second WebM clip.
writeFileSync(
  join(workspace, 'pic.png'),
  Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVQI12P8z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==', 'base64'),
);
{
  const rate = 8000;
  const samples = rate / 2;
  const wav = Buffer.alloc(44 + samples * 2);
  wav.write('RIFF', 0);
  wav.writeUInt32LE(36 + samples * 2, 4);
  wav.write('WAVEfmt ', 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20);
  wav.writeUInt16LE(1, 22);
  wav.writeUInt32LE(rate, 24);
  wav.writeUInt32LE(rate * 2, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write('data', 36);
  wav.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++) wav.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
  writeFileSync(join(workspace, 'sound.wav'), wav);
}
{
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
    '<< /Length 44 >>\nstream\nBT /F1 18 Tf 30 100 Td (Hello PDF) Tj ET\nendstream',
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ];
  let pdf = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(pdf.length);
    pdf += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = pdf.length;
  pdf += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n${offsets.map((o) => `${String(o).padStart(10, '0')} 00000 n \n`).join('')}`;
  pdf += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  writeFileSync(join(workspace, 'paper.pdf'), pdf);
}
copyFileSync(join(uiDir, 'e2e', 'fixtures', 'clip.webm'), join(workspace, 'clip.webm'));

// ---- the application and the browser ----
function startApp() {
  return new Promise((resolvePromise, reject) => {
    const env = {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: join(home, '.config'),
      XDG_CACHE_HOME: join(home, '.cache'),
      PATH: `${fakeBin}:${process.env.PATH ?? '/usr/bin:/bin'}`,
      RUDEVEZIVI_UPDATE_BASE_URL: 'http://127.0.0.1:1',
      RUDEVEZIVI_MODELS_URL: 'off',
    };
    delete env.DBUS_SESSION_BUS_ADDRESS;
    const child = spawn(appPath, ['--shell=browser', '--no-open', `--ui-dir=${distDir}`], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    const timer = setTimeout(() => reject(new Error(`the application printed no address: ${err.slice(-300)}`)), 20000);
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const match = /Rudevezivi UI: (http:\/\/\S+)/.exec(out);
      if (match) {
        clearTimeout(timer);
        resolvePromise({ url: match[1], child });
      }
    });
    child.stderr.on('data', (chunk) => (err += chunk));
    child.once('exit', (code) => reject(new Error(`the application exited with ${code}: ${err.slice(-300)}`)));
  });
}

const results = [];
let page;
let label = '';
// Other applications on this machine may hold the extension bridge's ports: that notice is
// dismissed, it is not what these checks look at.
async function dismissPortConflict() {
  const notice = page.locator('.modal', { hasText: 'VorizEvovid' });
  if (await notice.isVisible().catch(() => false)) await notice.locator('.dialog-actions .btn').first().click();
}
async function check(name, fn) {
  const full = `${label}${name}`;
  try {
    await dismissPortConflict();
    await fn();
    results.push(['PASS', full]);
    console.log(`PASS ${full}`);
  } catch (error) {
    results.push(['FAIL', full]);
    console.log(`FAIL ${full} — ${String(error?.message ?? error).split('\n')[0]}`);
    await page?.screenshot({ path: join(resultsDir, `desktop-FAILED-${full.replace(/[^a-z0-9]+/gi, '-')}.png`) }).catch(() => {});
  }
}
function expect(condition, message) {
  if (!condition) throw new Error(message);
}
const shot = (name) => page.screenshot({ path: join(resultsDir, `desktop-${name}.png`) });
const invoke = (cmd, args = {}) =>
  page.evaluate(([c, a]) => window.__RUDEVEZIVI__.invoke(c, a).then((ok) => ({ ok }), (err) => ({ err: String(err) })), [cmd, args]);
const row = (name) => page.locator('[role=treeitem]', { hasText: name }).first();
const until = async (fn, what, timeout = TIMEOUT) => {
  const end = Date.now() + timeout;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
};
const activeInside = (selector) => page.evaluate((s) => !!document.activeElement?.closest(s), selector);
const guideInside = () =>
  page.evaluate(() => {
    const icon = document.querySelector('.guide-assistant')?.getBoundingClientRect();
    const centre = document.querySelector('.center')?.getBoundingClientRect();
    if (!icon || !centre) return true;
    return icon.left >= centre.left - 0.5 && icon.top >= centre.top - 0.5 && icon.right <= centre.right + 0.5 && icon.bottom <= centre.bottom + 0.5;
  });
const aiPanelShown = () => page.locator('.ai-panel').isVisible();
const toastText = () => page.locator('.toast').allInnerTexts().then((all) => all.join(' | '));
const clearToasts = () => page.evaluate(() => document.querySelectorAll('.toast-close').forEach((b) => b.click()));

const app = await startApp();
const profile = join(scratch, 'profile');
const context = await chromium.launchPersistentContext(profile, {
  executablePath: chromiumPath,
  headless: true,
  viewport: { width: 1280, height: 800 },
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
page = context.pages()[0] ?? (await context.newPage());
page.on('pageerror', (e) => console.log(`     page error: ${e.message}`));
// What the page looks like the first time the application draws anything.
await context.addInitScript(() => {
  new MutationObserver((_, observer) => {
    const root = document.getElementById('root');
    if (!root || root.childElementCount === 0 || window.__firstPaint) return;
    window.__firstPaint = { dark: document.documentElement.classList.contains('dark'), lang: document.documentElement.lang, text: root.innerText };
    observer.disconnect();
  }).observe(document, { childList: true, subtree: true });
});

const openWorkspaceByPicker = async (t) => {
  await page.getByRole('button', { name: t.selectLocal }).click();
  const picker = page.locator('.folder-picker');
  await picker.waitFor({ timeout: TIMEOUT });
  await until(async () => (await page.locator('[data-testid=folder-picker-path]').innerText()) === home, 'the picker at home');
  await picker.locator('.folder-picker-item', { hasText: 'projects' }).click();
  await until(async () => (await page.locator('[data-testid=folder-picker-path]').innerText()).endsWith('/projects'), 'projects');
  await picker.locator('.folder-picker-item', { hasText: 'ws' }).click();
  await until(async () => (await page.locator('[data-testid=folder-picker-path]').innerText()) === workspace, 'ws');
  await shot(`${label.trim().replace(/\W+/g, '-')}folder-picker`);
  await picker.getByRole('button', { name: t.chooseThisFolder }).click();
  await page.locator('[data-testid=workspace-explorer]').waitFor({ timeout: TIMEOUT });
  await page.waitForTimeout(300);
  await dismissPortConflict();
};

try {
  await page.goto(app.url);
  await page.waitForFunction(() => !!window.__RUDEVEZIVI__, null, { timeout: TIMEOUT });
  await invoke('save_ai_config', {
    config: {
      providers: [{ id: 'e2e', name: 'E2E', api_key: 'sk-e2e', base_url: 'http://127.0.0.1:9/v1', model: 'm', enabled: true, protocol: 'openai' }],
      active_provider: 'e2e',
    },
  });

  for (const lang of ['en-US', 'zh-CN']) {
    const t = T[lang];
    label = `${lang}: `;
    const prefs = await invoke('get_preferences');
    await invoke('save_preferences', { preferences: { ...prefs.ok, language: lang, theme: 'dark', show_guide_assistant: true } });
    await invoke('clear_current_workspace_command');
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.reload();

    await check('the saved dark theme and language are there on the first frame', async () => {
      await page.getByText(t.chooseWorkspace).waitFor({ timeout: TIMEOUT });
      const first = await page.evaluate(() => window.__firstPaint);
      expect(first && first.dark, `first frame not dark: ${JSON.stringify(first)}`);
      expect(first.lang === lang, `first frame language ${first.lang}`);
      expect(lang === 'en-US' ? !/[\u4e00-\u9fff]/.test(first.text) : /[\u4e00-\u9fff]/.test(first.text), 'first frame text in the other language');
    });

    await check('a mistyped, relative or file path is refused and stays out of Recent', async () => {
      const cases = [
        [join(home, 'projects', 'wss', 'typo'), t.notExist],
        ['projects/ws', t.notAbsolute],
        [join(workspace, 'pic.png'), t.notFolder],
      ];
      for (const [typed, message] of cases) {
        await page.locator('input[name=workspacePath]').fill(typed);
        await page.locator('input[name=workspacePath]').press('Enter');
        await page.locator('.notice-error', { hasText: message }).waitFor({ timeout: TIMEOUT });
      }
      expect(!existsSync(join(home, 'projects', 'wss')), 'the mistyped folder was created');
      const recent = await invoke('get_recent_workspaces');
      expect(!recent.ok.some((r) => r.path !== workspace), `recent holds ${JSON.stringify(recent.ok)}`);
      await shot(`${lang}-selector-errors`);
    });

    await check('the browser shell picks a folder in the page, starting at home; Escape closes only the picker', async () => {
      await page.getByRole('button', { name: t.selectLocal }).click();
      await page.locator('.folder-picker').waitFor({ timeout: TIMEOUT });
      await page.keyboard.press('Escape');
      await page.locator('.folder-picker').waitFor({ state: 'detached', timeout: TIMEOUT });
      await page.getByText(t.chooseWorkspace).waitFor({ timeout: TIMEOUT });
      await openWorkspaceByPicker(t);
    });

    for (const [width, height] of SIZES) {
      const size = `${width}x${height}`;
      label = `${lang} ${size}: `;
      await page.setViewportSize({ width, height });
      const compact = width < 1180;
      const openDrawer = async () => {
        if (!compact) return;
        if (await page.locator('.side-drawer.open').isVisible()) return;
        await page.locator('.drawer-btn').click();
        await page.locator('.side-drawer.open').waitFor({ timeout: TIMEOUT });
      };

      await check('the AI panel is closed and stays closed across resizes; the guide icon stays in the content area', async () => {
        expect(!(await aiPanelShown()), 'the AI panel is open');
        for (const [w2, h2] of [[1300, 820], [1000, 700], [width, height]]) {
          await page.setViewportSize({ width: w2, height: h2 });
          await page.waitForTimeout(150);
          expect(!(await aiPanelShown()), `the AI panel opened at ${w2}x${h2}`);
          expect(await guideInside(), `the guide icon left the content area at ${w2}x${h2}`);
        }
      });

      await check('a file opens in a tab with its Markdown rendered; in the compact layout the drawer closes', async () => {
        await openDrawer();
        if (!(await row('readme.md').isVisible())) await row('docs').click();
        await row('readme.md').click();
        await page.locator('.tab.active', { hasText: 'readme.md' }).waitFor({ timeout: TIMEOUT });
        await page.locator('.markdown h2', { hasText: 'Project notes' }).waitFor({ timeout: TIMEOUT });
        expect((await page.locator('.markdown strong').innerText()) === 'bold', 'bold not rendered');
        expect((await page.locator('.markdown li').count()) === 2, 'list not rendered');
        if (compact) expect(!(await page.locator('.side-drawer.open').isVisible()), 'the drawer stayed open');
        await shot(`${lang}-${size}-markdown-tab`);
      });

      await check('the explorer keeps its open folders and selection across views and layout changes', async () => {
        await openDrawer();
        await row('readme.md').waitFor({ timeout: TIMEOUT });
        await page.getByRole('button', { name: lang === 'en-US' ? 'Accounts' : '账号', exact: true }).click();
        await page.getByRole('button', { name: lang === 'en-US' ? 'Workspace' : '工作区', exact: true }).first().click();
        await openDrawer();
        await row('readme.md').waitFor({ timeout: TIMEOUT });
        expect((await row('readme.md').getAttribute('aria-selected')) === 'true', 'the selection was lost');
        // Crossing the compact width keeps it too.
        await page.setViewportSize({ width: compact ? 1280 : 900, height });
        await page.waitForTimeout(150);
        await page.setViewportSize({ width, height });
        await openDrawer();
        await row('readme.md').waitFor({ timeout: TIMEOUT });
        expect((await row('readme.md').getAttribute('aria-selected')) === 'true', 'the selection was lost after a layout change');
        await shot(`${lang}-${size}-explorer`);
        if (compact) {
          await page.keyboard.press('Escape');
          await page.locator('.side-drawer.open').waitFor({ state: 'detached', timeout: TIMEOUT }).catch(() => null);
          expect(!(await page.locator('.side-drawer.open').isVisible()), 'Escape left the drawer open');
        }
      });
    }

    label = `${lang}: `;
    await page.setViewportSize({ width: 1280, height: 800 });

    await check('previews show images fitted, play video and audio and show PDF from the app origin', async () => {
      await row('pic.png').click();
      const img = page.locator('.ws-preview-image');
      await img.waitFor({ timeout: TIMEOUT });
      const fit = await img.evaluate((el) => ({ w: el.naturalWidth, box: el.getBoundingClientRect().width, frame: el.parentElement.getBoundingClientRect().width }));
      expect(fit.w === 2 && fit.box <= fit.frame, `image ${JSON.stringify(fit)}`);
      await page.getByRole('button', { name: t.openWithSystem }).waitFor({ timeout: TIMEOUT });

      await row('clip.webm').click();
      const video = page.locator('video.ws-preview-video');
      await video.waitFor({ timeout: TIMEOUT });
      await until(() => video.evaluate((v) => v.readyState >= 1 && v.videoWidth === 160), 'the video metadata');
      const origin = new URL(app.url).origin;
      expect((await video.evaluate((v) => v.currentSrc)).startsWith(`${origin}/__local-file?`), 'video from another origin');
      await shot(`${lang}-video-preview`);

      await row('sound.wav').click();
      const audio = page.locator('audio.ws-preview-audio');
      await audio.waitFor({ timeout: TIMEOUT });
      await until(() => audio.evaluate((a) => a.readyState >= 1 && a.duration > 0.4), 'the audio metadata');

      await row('paper.pdf').click();
      const frame = page.locator('iframe.ws-preview-pdf');
      await frame.waitFor({ timeout: TIMEOUT });
      const src = await frame.evaluate((f) => f.src);
      expect(src.startsWith(`${origin}/__local-file?`), `pdf from ${src}`);
      const answer = await page.evaluate((u) => fetch(u).then((r) => ({ status: r.status, type: r.headers.get('content-type') })), src);
      expect(answer.status === 200 && answer.type === 'application/pdf', `pdf answer ${JSON.stringify(answer)}`);
      await page.getByRole('button', { name: t.openWithSystem }).click();
      await until(() => existsSync(openerLog) && readFileSync(openerLog, 'utf8').includes(join(workspace, 'paper.pdf')), 'the system opener asked for the PDF');
      const outside = await page.evaluate(() => fetch('/__local-file?path=' + encodeURIComponent('/etc/hostname')).then((r) => r.status));
      expect(outside === 403 || outside === 404, `a file outside the workspace answered ${outside}`);
      await shot(`${lang}-pdf-preview`);
    });

    await check('the tree works from the keyboard: arrows, Enter, F2 and Delete', async () => {
      await row('pic.png').click();
      await row('pic.png').focus();
      await page.keyboard.press('ArrowUp');
      await until(() => page.evaluate(() => document.activeElement?.getAttribute('data-path')?.endsWith('/paper.pdf')), 'focus on the row above');
      expect(await page.evaluate(() => document.activeElement?.getAttribute('data-path')?.endsWith('/docs/readme.md') || document.activeElement?.getAttribute('role') === 'treeitem'), 'focus left the tree');
      await row('deep').focus();
      await page.keyboard.press('ArrowRight');
      await row('inner').waitFor({ timeout: TIMEOUT });
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowRight');
      await row('leaf.txt').waitFor({ timeout: TIMEOUT });
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      await page.locator('.tab.active', { hasText: 'leaf.txt' }).waitFor({ timeout: TIMEOUT });
      await row('leaf.txt').focus();
      await page.keyboard.press('F2');
      await page.locator('.ws-edit-input').waitFor({ timeout: TIMEOUT });
      await page.keyboard.press('Escape');
      await page.locator('.ws-edit-input').waitFor({ state: 'detached', timeout: TIMEOUT });
      await row('leaf.txt').focus();
      await page.keyboard.press('Delete');
      const dialog = page.locator('.modal[role=alertdialog]');
      await dialog.waitFor({ timeout: TIMEOUT });
      await page.waitForTimeout(100);
      expect(await activeInside('.modal'), 'focus did not move into the dialog');
      expect(!(await page.evaluate(() => document.activeElement?.matches('.btn-danger'))), 'the destructive button has the default focus');
      for (let i = 0; i < 6; i++) {
        await page.keyboard.press('Tab');
        expect(await activeInside('.modal'), 'Tab left the dialog');
      }
      await shot(`${lang}-delete-dialog`);
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached', timeout: TIMEOUT });
      expect(existsSync(join(workspace, 'deep', 'inner', 'leaf.txt')), 'Escape deleted the file');
      await page.locator('[data-testid=workspace-explorer]').waitFor();
    });

    await check('drag and drop moves a file and its open tab follows', async () => {
      const name = lang === 'en-US' ? 'notes.txt' : 'notes-moved.txt';
      const from = lang === 'en-US' ? join(workspace, 'notes.txt') : join(workspace, 'archive', 'notes.txt');
      if (lang === 'zh-CN') {
        // Move it back out of the folder of the first run under a new name.
        await invoke('rename_workspace_entry', { path: from, newName: name });
        await invoke('move_workspace_entry', { sourcePath: join(workspace, 'archive', name), targetParentPath: workspace });
        await page.locator('[aria-label="' + (lang === 'en-US' ? 'Refresh' : '刷新') + '"]').first().click();
      }
      await row(name).waitFor({ timeout: TIMEOUT });
      await row(name).click();
      await page.locator('.tab.active', { hasText: name }).waitFor({ timeout: TIMEOUT });
      await row(name).dragTo(row('archive'));
      const confirm = page.locator('.modal[role=alertdialog]');
      await confirm.waitFor({ timeout: TIMEOUT });
      await confirm.getByRole('button', { name: t.move, exact: true }).click();
      await until(async () => existsSync(join(workspace, 'archive', name)) && !existsSync(join(workspace, name)), 'the file in archive');
      const tabs = await page.locator('.tab').allInnerTexts();
      expect(tabs.some((x) => x.includes(name)), `tab lost: ${tabs}`);
      await page.locator('.tab.active', { hasText: name }).click();
      await page.locator('[data-testid=workspace-detail]', { hasText: name }).waitFor({ timeout: TIMEOUT });
    });

    await check('"Show in file manager" reports that no file manager answered', async () => {
      await clearToasts();
      await row('pic.png').click({ button: 'right' });
      await page.locator('.context-menu button', { hasText: t.reveal }).click();
      await page.locator('.toast-error', { hasText: t.revealFailed }).waitFor({ timeout: TIMEOUT });
      await clearToasts();
    });

    await check('the guide help opens the AI panel on a product-guide session', async () => {
      await page.locator('.guide-assistant').click();
      await page.getByRole('button', { name: t.help }).click();
      const chat = page.locator('[data-testid=chat-panel]');
      await chat.locator('[data-testid=chat-user-message]', { hasText: 'Hello, please briefly introduce yourself.' }).waitFor({ timeout: TIMEOUT });
      // The configured provider answers nothing (a closed loopback port); the turn is retried in the
      // background, so only the session itself is checked here.
      const listed = await invoke('list_ai_sessions', { workingDir: workspace, limit: 50, offset: 0, search: null });
      const guides = (listed.ok ?? []).filter((s) => s.session_type === 'product_guide');
      expect(guides.length === 1, `not one product-guide session: ${JSON.stringify(listed).slice(0, 200)}`);
      await page.getByRole('button', { name: /^(Hide RudeveziviAI panel|隐藏 RudeveziviAI 面板)$/ }).first().click();
      await page.waitForTimeout(300);
      await clearToasts();
    });

    await check('media settings list the hosted image, video and speech models without an error', async () => {
      await clearToasts();
      await page.locator('[data-testid=open-settings]').click();
      await page.locator('.settings-nav button', { hasText: t.settingsAi }).click();
      for (const kind of ['image', 'video', 'tts']) {
        const select = page.locator(`select[name=${kind}Model]`);
        await until(async () => (await select.isEnabled()) && (await select.locator('option').count()) > 0, `${kind} options`);
      }
      await page.waitForTimeout(300);
      expect(!(await page.locator('.toast-error').count()), `error toast: ${await toastText()}`);
      await shot(`${lang}-media-settings`);
      await page.keyboard.press('Escape');
      await page.locator('.settings-modal').waitFor({ state: 'detached', timeout: TIMEOUT });
    });

    await check('the title-bar menu closes the workspace; Recent offers "Remove from list"', async () => {
      await page.locator('[data-testid=app-menu]').click();
      await page.getByRole('menuitem', { name: t.closeWorkspace }).click();
      await page.getByText(t.chooseWorkspace).waitFor({ timeout: TIMEOUT });
      await page.locator('.ws-recent-item').first().getByRole('button', { name: t.removeFromList }).waitFor({ timeout: TIMEOUT });
      await shot(`${lang}-recent`);
      await page.locator('.recent-item').first().click();
      await page.locator('[data-testid=workspace-explorer]').waitFor({ timeout: TIMEOUT });
      await page.waitForTimeout(300);
      await dismissPortConflict();
      await page.locator('[data-testid=app-menu]').click();
      await page.getByRole('menuitem', { name: t.switchWorkspace }).click();
      await page.getByText(t.chooseWorkspace).waitFor({ timeout: TIMEOUT });
      await openWorkspaceByPicker(t);
    });
  }

  label = 'zh-CN: ';
  await check('a lost connection shows one "disconnected — reconnecting" state and no error per action', async () => {
    await clearToasts();
    app.child.kill('SIGKILL');
    await page.locator('[data-testid=connection-lost]', { hasText: T['zh-CN'].disconnected }).waitFor({ timeout: TIMEOUT });
    await page.locator('[aria-label="刷新"]').first().click();
    await row('pic.png').click();
    await page.waitForTimeout(500);
    expect((await page.locator('.toast-error').count()) === 0, `error toasts: ${await toastText()}`);
    expect((await page.locator('[data-testid=connection-lost]').count()) === 1, 'more than one state');
    await shot('zh-CN-disconnected');
  });
} catch (error) {
  console.log(`FAIL set-up — ${String(error?.message ?? error).split('\n')[0]}`);
  results.push(['FAIL', 'set-up']);
} finally {
  await context.close();
  app.child.kill('SIGKILL');
  rmSync(scratch, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
}
const failed = results.filter((r) => r[0] === 'FAIL').length;
console.log(`desktop e2e: ${results.length - failed}/${results.length} checks passed`);
process.exitCode = failed ? 1 : 0;

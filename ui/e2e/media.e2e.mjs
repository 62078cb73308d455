// The Media Tools home and the Text to Speech screen against the real application, whose hosted
// speech relay is a loopback fake speaking with espeak-ng (real MP3 audio through ffmpeg).
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

async function startFakeRelay() {
  const { createServer } = await import('node:http');
  const scratch = mkdtempSync(join(tmpdir(), 'rdz-e2e-speech-'));
  let speechCalls = 0;
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      res.setHeader('Content-Type', 'application/json');
      if (req.url === '/v1/audio/voices') {
        return res.end(
          JSON.stringify({
            voices: [
              { value: 'zh_female_e2e', label: '测试女声', gender: 'female', language: 'zh' },
              { value: 'zh_male_e2e', label: '测试男声', gender: 'male', language: 'zh' },
              { value: 'en_female_e2e', label: 'Test Female', gender: 'female', language: 'en' },
            ],
          }),
        );
      }
      if (req.url === '/v1/audio/speech') {
        speechCalls += 1;
        const { text } = JSON.parse(body || '{}');
        const wav = join(scratch, `s${speechCalls}.wav`);
        const mp3 = join(scratch, `s${speechCalls}.mp3`);
        execFileSync('espeak-ng', ['-w', wav, text || 'empty']);
        execFileSync('ffmpeg', ['-v', 'error', '-y', '-i', wav, '-ac', '1', '-ar', '24000', '-c:a', 'libmp3lame', mp3]);
        const audio = readFileSync(mp3).toString('base64');
        return res.end(JSON.stringify({ audio, boundaries: [{ t: 0, dur: 1, text }], billedChars: text.length, amount: 1, requestId: `r${speechCalls}` }));
      }
      res.statusCode = 404;
      res.end('{}');
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    calls: () => speechCalls,
    stop: () => new Promise((r) => server.close(() => (rmSync(scratch, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 }), r()))),
  };
}

export async function mediaScenario(h) {
  const target = 'app-media';
  console.log(`\n== ${target} ==`);
  const relay = await startFakeRelay();
  const previous = process.env.RUDEVEZIVI_SERVICE_BASE_URL;
  process.env.RUDEVEZIVI_SERVICE_BASE_URL = relay.base;
  const home = h.tempHome();
  const workspaceDir = mkdtempSync(join(tmpdir(), 'rdz-e2e-media-ws-'));
  const shell = await h.startApp(home);
  const b = await h.browser('zh-CN');
  const { page } = b;
  h.setFailureShot((name) => h.shot(page, target, `FAILED-${name.replace(/^[\w-]+: /, '').replace(/[^a-z0-9]+/gi, '-')}`));
  // Another application on this machine may hold the extension bridge's ports: its notice is not what these checks test.
  const dismiss = async () => {
    const notice = page.locator('.modal', { hasText: 'VorizEvovid' });
    if (await notice.isVisible()) await notice.locator('.dialog-actions .btn').first().click();
  };
  h.setDismissNotices(dismiss);
  const setLanguage = async (language) => {
    const stored = await h.invoke(page, 'get_preferences');
    await h.invoke(page, 'save_preferences', { preferences: { ...stored.ok, language } });
    await page.reload();
  };
  try {
    await page.goto(shell.url);
    await setLanguage('zh-CN');
    const opened = await h.check(`${target}: the media home lists the tools by group`, async () => {
      await page.locator('input[name=workspacePath]').fill(workspaceDir);
      await page.getByRole('button', { name: '打开', exact: true }).click();
      await page.locator('.activity-bar').waitFor({ timeout: h.TIMEOUT });
      await page.waitForTimeout(1000);
      await dismiss();
      await page.locator('.activity-btn[aria-label="媒体工具"]').click();
      await page.locator('[data-testid=media-home]').waitFor({ timeout: h.TIMEOUT });
      await h.visible(page, '语音合成');
      h.expect((await page.locator('.media-card').count()) === 8, 'eight tool cards expected');
      await h.visible(page, '暂无记录');
      await h.shot(page, target, '01-media-home-zh');
    });

    await h.check(`${target}: Text to Speech makes an MP3 and the record appears in the sidebar`, async () => {
      if (!opened) throw new Error('needs the main layout');
      await page.locator('[data-tool=media-text-to-speech]').click();
      await page.locator('[data-testid=tts-screen]').waitFor({ timeout: h.TIMEOUT });
      await page.locator('[data-testid=tts-text]').fill('你好。This is a short speech made by the end to end test.');
      await h.visible(page, '按字符计费');
      await page.locator('[data-testid=voice-field]').click();
      await h.visible(page, '中文（2）');
      await h.visible(page, '英文（1）');
      await h.shot(page, target, '02-voice-picker-zh');
      await page.getByRole('button', { name: '测试男声' }).click();
      h.expect((await page.locator('[data-testid=voice-field]').innerText()).includes('测试男声'), 'voice not chosen');
      await page.locator('[data-testid=tts-generate]').click();
      await page.locator('[data-testid=tts-result]').waitFor({ timeout: 30000 });
      const path = await page.locator('[data-testid=tts-result] code').innerText();
      h.expect(path.endsWith('speech.mp3') && path.startsWith(workspaceDir), `unexpected output ${path}`);
      h.expect(relay.calls() === 1, `speech requests: ${relay.calls()}`);
      await page.locator('.media-record-row', { hasText: '你好' }).waitFor({ timeout: h.TIMEOUT });
      const src = await page.locator('[data-testid=tts-player]').getAttribute('src');
      h.expect(src && src.startsWith('/__local-file?path='), `player source ${src}`);
      const playable = await page.evaluate(async (url) => (await fetch(url)).status, src);
      h.expect(playable === 200, `the player's file answered ${playable}`);
      h.expect((await page.locator('.media-sidebar-error').count()) === 0, 'the sidebar shows a load error');
      await h.shot(page, target, '03-tts-done-zh');
    });

    await h.check(`${target}: Save As copies the MP3 where the user chose`, async () => {
      if (!opened) throw new Error('needs the main layout');
      await page.locator('[data-testid=tts-save-as]').click();
      await h.visible(page, '导出音频');
      const name = page.locator('[data-testid=save-file-name]');
      h.expect((await name.inputValue()).endsWith('.mp3'), `proposed name ${await name.inputValue()}`);
      await name.fill('第一章');
      h.expect((await page.locator('[data-testid=save-file-folder]').innerText()) === workspaceDir, 'the dialog starts in the workspace');
      await h.shot(page, target, '03b-save-as-zh');
      await page.locator('[data-testid=save-file-confirm]').click();
      await h.visible(page, '已保存');
      const saved = join(workspaceDir, '第一章.mp3');
      h.expect(existsSync(saved) && statSync(saved).size > 1000, `no copy at ${saved}`);
    });

    await h.check(`${target}: leaving with text asks whether to keep the draft`, async () => {
      if (!opened) throw new Error('needs the main layout');
      await page.locator('[data-testid=tts-text]').fill('草稿文本');
      await page.locator('[data-testid=tts-back]').click();
      await h.visible(page, '放弃草稿？');
      await h.shot(page, target, '03c-discard-draft-zh');
      await page.getByRole('button', { name: '保留草稿' }).click();
      await page.locator('[data-testid=media-home]').waitFor({ timeout: h.TIMEOUT });
      await page.locator('[data-tool=media-text-to-speech]').click();
      h.expect((await page.locator('[data-testid=tts-text]').inputValue()) === '草稿文本', 'the kept draft was not restored');
      await page.locator('[data-testid=tts-back]').click();
      await page.getByRole('button', { name: '放弃草稿', exact: true }).click();
      await page.locator('[data-tool=media-text-to-speech]').click();
      h.expect((await page.locator('[data-testid=tts-text]').inputValue()) === '', 'the discarded draft came back');
      await page.locator('[data-testid=tts-back]').click();
      await page.locator('[data-testid=media-home]').waitFor({ timeout: h.TIMEOUT });
      const deps = (await h.invoke(page, 'check_media_dependencies')).ok ?? [];
      const missing = deps.filter((d) => !d.ready).length > 0;
      h.expect((await page.locator('[data-testid=media-deps-banner]').count()) === (missing ? 1 : 0), 'the missing-dependency banner does not match the check');
    });

    await h.check(`${target}: the screens follow the English interface`, async () => {
      if (!opened) throw new Error('needs the main layout');
      await setLanguage('en-US');
      await page.waitForTimeout(1000);
      await dismiss();
      await page.locator('.activity-btn[aria-label="Media Tools"]').click().catch(() => {});
      await h.visible(page, 'Speech Synthesis');
      await h.visible(page, 'Completed');
      await h.shot(page, target, '04-media-home-en');
      await page.locator('[data-tool=media-text-to-speech]').click();
      await h.visible(page, 'Generate Audio');
      await page.locator('[data-testid=tts-generate]').click();
      await h.visible(page, 'Please enter the text to synthesize');
      await page.locator('[data-testid=tts-text]').fill('x'.repeat(300));
      await h.visible(page, '300 characters · about 1 min');
      await h.shot(page, target, '05-tts-en');
    });
  } finally {
    await b.close();
    await shell.stop();
    await relay.stop();
    if (previous === undefined) delete process.env.RUDEVEZIVI_SERVICE_BASE_URL;
    else process.env.RUDEVEZIVI_SERVICE_BASE_URL = previous;
    rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
    rmSync(workspaceDir, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  }
}

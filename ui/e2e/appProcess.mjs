// The real application in its browser shell for a Playwright run: started with a temporary home and
// loopback-only service addresses, stopped with SIGTERM.
import { spawn } from 'node:child_process';
import { join } from 'node:path';

export function startBrowserApp({ appPath, distDir, home }) {
  return new Promise((resolvePromise, reject) => {
    const child = spawn(appPath, ['--shell=browser', '--no-open', `--ui-dir=${distDir}`], {
      env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_CACHE_HOME: join(home, '.cache'), RUDEVEZIVI_UPDATE_BASE_URL: 'http://127.0.0.1:1', RUDEVEZIVI_SERVICE_BASE_URL: 'http://127.0.0.1:1' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let found = false;
    const timer = setTimeout(() => reject(new Error('the application printed no address')), 20000);
    // The application logs to its standard streams: both are read to the end, or it would block on a full pipe.
    child.stderr.on('data', () => {});
    child.stdout.on('data', (chunk) => {
      if (found) return;
      out += chunk;
      const match = /Rudevezivi UI: (http:\/\/\S+)/.exec(out);
      if (match) {
        found = true;
        out = '';
        clearTimeout(timer);
        resolvePromise({ url: match[1], child });
      }
    });
    child.once('exit', (code) => reject(new Error(`the application exited with ${code}`)));
  });
}

export async function stopApp(app) {
  app.child.removeAllListeners('exit');
  const gone = new Promise((r) => app.child.once('exit', r));
  app.child.kill('SIGTERM');
  await Promise.race([gone, new Promise((r) => setTimeout(r, 8000))]);
}

// A stand-in for the native browser shell, for end-to-end runs without the executable: serves
// ui/dist on 127.0.0.1 and answers the invoke/event calls from a JSON state file, so a "restart"
// (a new server on the same file) keeps what was saved. It offers the page the same
// window.__RUDEVEZIVI__ object as the application; only its transport (fetch + server-sent
// events instead of a WebSocket) differs.
import { createServer } from 'node:http';
import { readFile, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { extname, join, normalize } from 'node:path';

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png', '.json': 'application/json' };

const BRIDGE = `
(function () {
  var nextId = 1, nextListener = 1, listeners = new Map();
  var source = new EventSource('/__mock/events');
  source.onmessage = function (m) {
    var msg = JSON.parse(m.data), set = listeners.get(msg.event);
    if (set) set.forEach(function (cb, id) { try { cb({ event: msg.event, id: id, payload: msg.payload }); } catch (e) { console.error(e); } });
  };
  function invoke(cmd, args) {
    return fetch('/__mock/invoke', { method: 'POST', body: JSON.stringify({ id: nextId++, cmd: cmd, args: args || {} }) })
      .then(function (r) { return r.json(); })
      .then(function (a) { if (Object.prototype.hasOwnProperty.call(a, 'err')) throw a.err; return a.ok === undefined ? null : a.ok; });
  }
  window.__RUDEVEZIVI__ = {
    invoke: invoke,
    listen: function (event, cb) {
      return invoke('plugin:event|listen', { event: event }).then(function () {
        var id = nextListener++;
        if (!listeners.has(event)) listeners.set(event, new Map());
        listeners.get(event).set(id, cb);
        return function () { var s = listeners.get(event); if (s) s.delete(id); };
      });
    },
    emit: function (event, payload) { return invoke('plugin:event|emit', { event: event, payload: payload === undefined ? null : payload }); },
    windowLabel: 'main'
  };
})();`;

const MANAGED = [
  { id: 'rudevezivi-managed', name: 'Rudevezivi (hosted)', api_key: '', base_url: '', model: 'rurevo-sonnet-4-6', enabled: true, protocol: 'anthropic', effort_level: 'medium' },
  { id: 'rudevezivi-managed-flash', name: 'Rudevezivi Flash (hosted)', api_key: '', base_url: '', model: 'rurevo-haiku-4-5', enabled: true, protocol: 'anthropic', effort_level: 'medium' },
];

function initialState() {
  return {
    preferences: { language: 'zh-CN', theme: 'light', startup: 'workspace-selector', show_hidden_files: false, close_window_behavior: 'ask', show_guide_assistant: true },
    ai: { providers: [], active_provider: '', managed_effort_level: 'medium' },
    media: {
      image_providers: [{ id: 'rudevezivi-managed-image', name: 'Seedream (hosted)', api_key: '', base_url: '', model: 'seedream-4', enabled: true, protocol: 'openai_images' }],
      active_image_provider: '',
      video_providers: [{ id: 'rudevezivi-managed-video', name: 'Seedance (hosted)', api_key: '', base_url: '', model: 'doubao-seedance-2-5-260628', enabled: true, protocol: 'openai_images' }],
      active_video_provider: '',
      tts_providers: [{ id: 'rudevezivi-managed-tts', name: 'Volcengine speech (hosted)', api_key: '', enabled: true }],
      active_tts_provider: '',
      media_cache_dir: '',
      animation_output_dir: '',
    },
    workspace: null,
    recent: [],
    usage: [
      { sessionType: 'general', turns: 42, inputTokens: 182340, outputTokens: 20311, cacheCreationTokens: 5000, cacheReadTokens: 90210, totalTokens: 202651, costUsd: 0 },
      { sessionType: 'task_execution', turns: 7, inputTokens: 9999, outputTokens: 1500, cacheCreationTokens: 0, cacheReadTokens: 0, totalTokens: 11499, costUsd: 0 },
    ],
    logs: [],
  };
}

export async function startMockShell({ distDir, stateFile }) {
  const state = existsSync(stateFile) ? JSON.parse(await readFile(stateFile, 'utf8')) : initialState();
  // Like the application, the open workspace belongs to one run: a restart starts at the selector.
  state.workspace = null;
  const save = () => writeFile(stateFile, JSON.stringify(state, null, 2));
  const clients = new Set();
  const broadcast = (event, payload) => {
    for (const res of clients) res.write(`data: ${JSON.stringify({ event, payload })}\n\n`);
  };
  const notAvailable = (name) => ({
    err: `Command ${name} is not available yet: its feature has not been built`,
  });

  async function handle(cmd, args) {
    switch (cmd) {
      case 'plugin:event|listen':
        return { ok: 1 };
      case 'plugin:event|emit':
        broadcast(args.event, args.payload ?? null);
        return { ok: null };
      case 'plugin:window|is_maximized':
        return { ok: false };
      case 'plugin:window|minimize':
      case 'plugin:window|toggle_maximize':
      case 'plugin:window|start_dragging':
        return { ok: null };
      case 'plugin:window|close':
        broadcast('app-close-requested', null);
        return { ok: null };
      case 'get_app_version':
        return { ok: '0.1.0' };
      case 'get_preferences':
        return { ok: state.preferences };
      case 'save_preferences': {
        const p = args.preferences;
        if (!p || typeof p !== 'object') return { err: 'invalid args `preferences` for command `save_preferences`: missing' };
        state.preferences = { ...p };
        await save();
        return { ok: null };
      }
      case 'cancel_close_request':
      case 'hide_to_tray':
      case 'quit_application_command':
        return { ok: null };
      case 'get_local_bridge_runtime_status':
        return { ok: { state: 'stopped' } };
      case 'check_media_dependencies':
        return { ok: [] };
      case 'get_ai_config':
        return { ok: { ...state.ai, providers: [...MANAGED.filter((m) => !state.ai.providers.some((p) => p.id === m.id)), ...state.ai.providers] } };
      case 'save_ai_config': {
        const c = args.config;
        if (!c || !Array.isArray(c.providers)) return { err: 'invalid args `config` for command `save_ai_config`' };
        state.ai = { ...c, providers: c.providers.filter((p) => !p.id.startsWith('rudevezivi-managed')) };
        await save();
        return { ok: null };
      }
      case 'read_media_config':
        return { ok: state.media };
      case 'save_media_config':
        state.media = args.config;
        await save();
        return { ok: null };
      case 'get_token_balance':
        return { ok: 12500 };
      case 'get_current_workspace':
        return { ok: state.workspace };
      case 'set_current_workspace': {
        const path = String(args.path ?? '');
        if (!existsSync(path)) return { err: `工作区路径不存在：${path} | Workspace path does not exist: ${path}` };
        state.workspace = path;
        state.recent = [path, ...state.recent.filter((p) => p !== path)].slice(0, 5);
        await save();
        return { ok: null };
      }
      case 'clear_current_workspace_command':
        state.workspace = null;
        await save();
        return { ok: null };
      case 'get_recent_workspaces':
        return { ok: state.recent.map((path) => ({ path })) };
      case 'check_x_api_environment':
        return { ok: { python: { kind: 'ready' } } };
      case 'report_frontend_log':
        state.logs.push(args.payload);
        await save();
        return { ok: null };
      case 'get_token_usage_stats': {
        const rows = state.usage;
        const sum = (k) => rows.reduce((a, r) => a + r[k], 0);
        return {
          ok: {
            totalTokens: sum('totalTokens'),
            totalInputTokens: sum('inputTokens'),
            totalOutputTokens: sum('outputTokens'),
            totalTurns: sum('turns'),
            totalCacheCreationTokens: sum('cacheCreationTokens'),
            totalCacheReadTokens: sum('cacheReadTokens'),
            byType: rows,
          },
        };
      }
      case 'reset_token_usage_stats': {
        const before = state.usage.length;
        state.usage = args.sessionType ? state.usage.filter((r) => r.sessionType !== args.sessionType) : [];
        await save();
        return { ok: before - state.usage.length };
      }
      default:
        return notAvailable(cmd);
    }
  }

  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/__mock/events') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store', Connection: 'keep-alive' });
      res.write(': connected\n\n');
      clients.add(res);
      req.on('close', () => clients.delete(res));
      return;
    }
    if (url.pathname === '/__mock/invoke' && req.method === 'POST') {
      let body = '';
      for await (const chunk of req) body += chunk;
      const { id, cmd, args } = JSON.parse(body);
      const answer = await handle(cmd, args ?? {});
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ id, ...answer }));
      return;
    }
    const rel = normalize(url.pathname === '/' ? '/index.html' : url.pathname).replace(/^(\.\.[/\\])+/, '');
    const file = join(distDir, rel);
    if (!file.startsWith(distDir) || !existsSync(file)) {
      res.writeHead(404).end('not found');
      return;
    }
    let data = await readFile(file);
    const type = TYPES[extname(file)] ?? 'application/octet-stream';
    if (type === 'text/html') data = Buffer.from(data.toString('utf8').replace('<head>', `<head><script>${BRIDGE}</script>`));
    res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' });
    res.end(data);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    state,
    emit: broadcast,
    stop: () =>
      new Promise((resolve) => {
        for (const res of clients) res.end();
        clients.clear();
        server.closeAllConnections?.();
        server.close(() => resolve());
      }),
  };
}

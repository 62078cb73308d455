import { useCallback, useEffect, useState } from 'react';
import './connection.css';
import { useBlockingOverlay, useToast } from '../app/services';
import { useBi } from '../lib/bilingual';
import { emit, errorText, openWithSystem } from '../native/bridge';
import {
  addressProblem,
  busiest,
  DEFAULT_REST,
  DEFAULT_WS,
  formatInterval,
  msToMinutes,
  msToSeconds,
  positiveWhole,
  settingsApi,
  type BridgeConfig,
  type RateLimitRow,
  type XApiEnvironment,
} from './connectionSettings';

interface AddressForm {
  ip: string;
  port: string;
}

function Field({ label, children, hint }: { label: string; children: React.ReactNode; hint?: string }) {
  return (
    <label className="field">
      <span className="field-label">{label}</span>
      {children}
      {hint && <span className="muted small">{hint}</span>}
    </label>
  );
}

/** The local bridge: time-outs, listening addresses and the rate-limit usage. */
export function BridgeSettingsPage() {
  const bi = useBi();
  const toast = useToast();
  const overlay = useBlockingOverlay();
  const [config, setConfig] = useState<BridgeConfig | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [times, setTimes] = useState({ timeout: '', publish: '', sync: '' });
  const [ws, setWs] = useState<AddressForm>({ ip: '', port: '' });
  const [rest, setRest] = useState<AddressForm>({ ip: '', port: '' });
  const [conflict, setConflict] = useState<string | null>(null);
  const [formError, setFormError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    settingsApi
      .bridgeConfig()
      .then((c) => {
        setConfig(c);
        setTimes({ timeout: String(msToSeconds(c.timeout_ms)), publish: String(msToSeconds(c.publish_timeout_ms)), sync: String(msToSeconds(c.sync_interval_ms)) });
        setWs({ ip: c.fern_crest_ws.ip, port: String(c.fern_crest_ws.port) });
        setRest({ ip: c.rest_api.ip, port: String(c.rest_api.port) });
      })
      .catch((e) => setLoadError(errorText(e) || bi('读取 VorizEvovid 设置失败', 'Failed to read VorizEvovid settings')));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const save = async () => {
    if (!config) return;
    setFormError(null);
    for (const [label, address] of [
      ['duduZivir Plugin', ws],
      ['RestAPI', rest],
    ] as const) {
      const problem = addressProblem(address.ip, address.port);
      if (problem === 'ip') return setFormError(bi('{{label}} IP 地址不能为空', '{{label}} IP address cannot be empty', { label }));
      if (problem === 'port') return setFormError(bi('{{label}} 端口必须是 1 到 65535 之间的整数', '{{label}} Port must be an integer between 1 and 65535', { label }));
    }
    const seconds = [times.timeout, times.publish, times.sync].map(positiveWhole);
    if (seconds.some((s) => s === null)) return setFormError(bi('时间必须是不小于 1 的整数', 'Times must be whole numbers of at least 1'));
    const wsAddress = { ip: ws.ip.trim(), port: Number(ws.port.trim()) };
    const restAddress = { ip: rest.ip.trim(), port: Number(rest.port.trim()) };
    const moved =
      `${wsAddress.ip}:${wsAddress.port}` !== `${config.fern_crest_ws.ip}:${config.fern_crest_ws.port}` ||
      `${restAddress.ip}:${restAddress.port}` !== `${config.rest_api.ip}:${config.rest_api.port}`;
    const next: BridgeConfig = {
      endpoint: `http://${restAddress.ip}:${restAddress.port}`,
      fern_crest_ws: wsAddress,
      rest_api: restAddress,
      timeout_ms: seconds[0]! * 1000,
      publish_timeout_ms: seconds[1]! * 1000,
      sync_interval_ms: seconds[2]! * 1000,
    };
    setSaving(true);
    if (moved) overlay.block(bi('VorizEvovid 服务正在重启，请稍候...', 'VorizEvovid service is restarting, please wait...'));
    try {
      await settingsApi.saveBridgeConfig(next);
      setConfig(next);
      setConflict(null);
      toast.success(moved ? bi('VorizEvovid 设置已保存，服务已重启', 'VorizEvovid settings saved, service restarted') : bi('VorizEvovid 设置已保存', 'VorizEvovid settings saved'));
      void emit('settings-changed', null);
    } catch (e) {
      const message = errorText(e);
      if (message.startsWith('port_conflict:')) setConflict(message.slice('port_conflict:'.length).trim());
      else toast.error(bi('保存失败：{{message}}', 'Save failed: {{message}}', { message }));
    } finally {
      overlay.unblock();
      setSaving(false);
    }
  };

  if (loadError) return <div className="notice notice-error">{loadError}</div>;
  if (!config) return <div className="muted">{bi('正在读取 VorizEvovid 设置...', 'Loading VorizEvovid settings...')}</div>;

  const address = (label: string, hint: string, value: AddressForm, set: (v: AddressForm) => void) => (
    <div className="settings-address">
      <div className="field-label">{label}</div>
      <div className="muted small">{hint}</div>
      <div className="input-group">
        <input className="input" aria-label={`${label} IP`} placeholder="127.0.0.1" value={value.ip} onChange={(e) => set({ ...value, ip: e.target.value })} />
        <input className="input settings-port" aria-label={`${label} port`} value={value.port} onChange={(e) => set({ ...value, port: e.target.value })} />
      </div>
    </div>
  );

  return (
    <div data-testid="settings-bridge">
      <h3>{bi('VorizEvovid 设置', 'VorizEvovid Settings')}</h3>
      <h4>{bi('运行设置', 'Runtime Settings')}</h4>
      <div className="muted small">{bi('设置保存在本机，保存后桥接服务会按新设置重启。', 'Settings are saved locally and the bridge restarts with them.')}</div>
      <div className="field-grid">
        <Field label={bi('请求超时（秒）', 'Request Timeout (seconds)')}>
          <input className="input" value={times.timeout} onChange={(e) => setTimes({ ...times, timeout: e.target.value })} />
        </Field>
        <Field label={bi('发布平台超时（秒）', 'Publish Platform Timeout (seconds)')}>
          <input className="input" value={times.publish} onChange={(e) => setTimes({ ...times, publish: e.target.value })} />
        </Field>
        <Field label={bi('实例同步间隔（秒）', 'Instance Sync Interval (seconds)')}>
          <input className="input" value={times.sync} onChange={(e) => setTimes({ ...times, sync: e.target.value })} />
        </Field>
      </div>
      <h4>{bi('端口设置', 'Port Settings')}</h4>
      <div className="muted small">{bi('修改端口会更新 VorizEvovid 配置并自动重启服务。', 'Modifying ports will update the VorizEvovid configuration, and automatically restart the service.')}</div>
      {address('duduZivir Plugin', bi('推文采集 WebSocket 监听地址', 'Tweet capture websocket listening address'), ws, setWs)}
      {address('RestAPI', bi('VorizEvovid REST 服务监听地址', 'VorizEvovid REST service listening address'), rest, setRest)}
      {conflict !== null && (
        <div className="notice notice-error" role="alert">
          <div className="field-label">{bi('端口冲突，已阻止保存', 'Port Conflict, Save Blocked')}</div>
          <div>{bi('以下端口已被其他进程占用：{{ports}}', 'The following ports are already in use by other processes: {{ports}}', { ports: conflict })}</div>
          <div className="small">{bi('可以换用其他端口，或恢复默认端口后重试。', 'Choose other ports, or restore the default ports and try again.')}</div>
          <button
            className="btn btn-sm"
            onClick={() => {
              setWs({ ip: DEFAULT_WS.ip, port: String(DEFAULT_WS.port) });
              setRest({ ip: DEFAULT_REST.ip, port: String(DEFAULT_REST.port) });
              setConflict(null);
            }}
          >
            {bi('恢复默认端口', 'Restore Default Ports')}
          </button>
        </div>
      )}
      {formError && <div className="notice notice-error">{formError}</div>}
      <div className="dialog-actions">
        <button className="btn btn-primary" disabled={saving} onClick={() => void save()}>
          {bi('保存设置', 'Save Settings')}
        </button>
      </div>
      <RateLimits />
    </div>
  );
}

function RateLimits() {
  const bi = useBi();
  const [rows, setRows] = useState<RateLimitRow[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = useCallback(() => {
    setError(null);
    settingsApi
      .rateLimits()
      .then(setRows)
      .catch((e) => setError(errorText(e) || bi('读取限流用量失败', 'Failed to load rate-limit usage')));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useEffect(load, [load]);
  return (
    <div className="settings-rate-limits">
      <h4>
        {bi('限流用量', 'Rate-limit usage')}{' '}
        <button className="btn btn-ghost btn-sm" onClick={load}>
          {bi('刷新', 'Refresh')}
        </button>
      </h4>
      <div className="muted small">{bi('当前 VorizEvovid 限流用量（按实例计；1 小时 / 1 天为滑动窗口）。', 'Current VorizEvovid rate-limit usage (per-instanceId limits; 1h/1d are sliding windows).')}</div>
      {error && <div className="notice notice-error">{error}</div>}
      {rows && (
        <table className="settings-table">
          <thead>
            <tr>
              <th>{bi('操作', 'Action')}</th>
              <th>{bi('1 小时用量/上限', '1h usage/limit')}</th>
              <th>{bi('1 天用量/上限', '1d usage/limit')}</th>
              <th>{bi('最小间隔', 'Min interval')}</th>
              <th>{bi('账号', 'Account')}</th>
            </tr>
          </thead>
          <tbody>
            {rows.map((row) => {
              const top = busiest(row);
              return (
                <tr key={row.action}>
                  <td title={bi('VorizEvovid 接口操作（{{action}}）', 'VorizEvovid API operation ({{action}})', { action: row.action })}>{row.action}</td>
                  <td className={top.hour >= row.window1hMax ? 'settings-over' : ''}>
                    {top.hour} / {row.window1hMax}
                  </td>
                  <td>
                    {top.day} / {row.window1dMax}
                  </td>
                  <td>{formatInterval(row.minIntervalMs)}</td>
                  <td>{row.accounts.map((a) => a.accountId).join(', ') || '—'}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </div>
  );
}

/** The X API page: the Python and xdk environment, the sync interval and the developer app's credentials. */
export function XApiSettingsPage() {
  const bi = useBi();
  const toast = useToast();
  const [env, setEnv] = useState<XApiEnvironment | null>(null);
  const [envError, setEnvError] = useState<string | null>(null);
  const [minutes, setMinutes] = useState('30');
  const [creds, setCreds] = useState({ id: '', secret: '' });
  const [showSecret, setShowSecret] = useState(false);
  const [callback, setCallback] = useState('http://127.0.0.1:20088/oauth/callback');
  const [credsError, setCredsError] = useState<string | null>(null);

  const loadEnv = useCallback(() => {
    setEnv(null);
    setEnvError(null);
    settingsApi
      .xEnvironment()
      .then(setEnv)
      .catch(() => setEnvError(bi('读取 X API 环境状态失败', 'Failed to read X API environment status')));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useEffect(() => {
    loadEnv();
    settingsApi
      .xOAuth()
      .then((c) => setMinutes(String(msToMinutes(c.sync_interval_ms))))
      .catch(() => toast.error(bi('读取 X OAuth 设置失败', 'Failed to read X OAuth settings')));
    settingsApi
      .xCredentials()
      .then((c) => setCreds({ id: c.client_id, secret: c.client_secret }))
      .catch(() => setCredsError(bi('读取 X API 凭据失败', 'Failed to read X API credentials')));
    settingsApi
      .bridgeConfig()
      .then((c) => setCallback(`http://${c.rest_api.ip}:${c.rest_api.port}/oauth/callback`))
      .catch(() => undefined);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const saveSync = async () => {
    const n = positiveWhole(minutes);
    if (n === null) return toast.error(bi('同步间隔必须是不小于 1 的整数', 'Sync interval must be an integer greater than or equal to 1'));
    try {
      await settingsApi.saveXOAuth(n * 60000);
      toast.success(bi('X API 同步设置已保存', 'X API sync settings saved'));
      void emit('settings-changed', null);
    } catch (e) {
      toast.error(bi('保存 X OAuth 设置失败：{{message}}', 'Failed to save X OAuth settings: {{message}}', { message: errorText(e) }));
    }
  };

  const saveCreds = async () => {
    const id = creds.id.trim();
    const secret = creds.secret.trim();
    if (!id) return toast.error(bi('Client ID 不能为空', 'Client ID cannot be empty'));
    if (!secret) return toast.error(bi('Client Secret 不能为空', 'Client Secret cannot be empty'));
    try {
      await settingsApi.saveXCredentials(id, secret);
      toast.success(bi('X API 凭据已保存', 'X API credentials saved'));
    } catch (e) {
      toast.error(bi('保存 X API 凭据失败：{{message}}', 'Failed to save X API credentials: {{message}}', { message: errorText(e) }));
    }
  };

  const python = env?.python;
  const xdk = env?.xdk;
  return (
    <div data-testid="settings-x-api">
      <h4>
        {bi('X API 环境检查', 'X API Environment Check')}{' '}
        <button className="btn btn-ghost btn-sm" onClick={loadEnv}>
          {bi('刷新', 'Refresh')}
        </button>
      </h4>
      {envError && <div className="notice notice-error">{envError}</div>}
      {!env && !envError && <div className="muted">{bi('正在读取环境状态...', 'Loading environment status...')}</div>}
      {env && (
        <>
          <div className={`notice ${env.x_api_ready ? 'notice-success' : 'notice-warning'}`}>
            {env.x_api_ready ? bi('X API 环境已就绪', 'X API environment is ready') : bi('X API 环境未就绪', 'X API environment is not ready')}
          </div>
          <div className="settings-env-row">
            <span className="field-label">{bi('Python 环境', 'Python Environment')}</span>{' '}
            {python?.kind === 'ready'
              ? bi('已安装 Python {{version}}', 'Python {{version}} is installed', { version: python.version ?? '' }) + ` · ${python.path ?? ''}`
              : python?.kind === 'version_too_old'
                ? bi('Python 版本过低（当前：{{current}}，需要：{{required}}+）', 'Python version is too low (current: {{current}}, required: {{required}}+)', {
                    current: python.current ?? '',
                    required: python.required ?? '',
                  })
                : bi('未检测到 Python 3.9+ 环境', 'Python 3.9+ environment not detected')}
          </div>
          <div className="settings-env-row">
            <span className="field-label">{bi('xdk 环境', 'xdk Environment')}</span>{' '}
            {xdk?.kind === 'ready'
              ? xdk.version
                ? bi('xdk 环境已就绪，版本 {{version}}', 'xdk environment is ready, version {{version}}', { version: xdk.version })
                : bi('xdk 环境已就绪', 'xdk environment is ready')
              : xdk?.kind === 'broken'
                ? `${bi('xdk 状态异常', 'xdk state is abnormal')}: ${xdk.reason ?? ''}`
                : xdk?.kind === 'skipped'
                  ? `${bi('尚未检查 xdk', 'xdk check not executed yet')}: ${xdk.reason ?? ''}`
                  : bi('尚未安装 xdk', 'xdk is not installed yet')}
          </div>
        </>
      )}
      <h4>{bi('X API 同步设置', 'X API Sync Settings')}</h4>
      <Field label={bi('同步间隔（分钟）', 'Sync Interval (minutes)')} hint={bi('默认 30 分钟。', 'Default is 30 minutes.')}>
        <input className="input" aria-label="sync-minutes" value={minutes} onChange={(e) => setMinutes(e.target.value)} />
      </Field>
      <div className="dialog-actions">
        <button className="btn btn-primary" onClick={() => void saveSync()}>
          {bi('保存同步设置', 'Save Sync Settings')}
        </button>
      </div>
      <h4>{bi('X API 凭据', 'X API Credentials')}</h4>
      <div className="muted small">
        {bi('在 X 开发者平台创建应用后填写。', 'Fill in after creating an app on the X developer portal.')}{' '}
        <button className="btn btn-ghost btn-sm" onClick={() => void openWithSystem('https://developer.x.com/en/portal/dashboard')}>
          {bi('前往 X 开发者平台申请', 'Go to X Developer Portal to apply')}
        </button>
      </div>
      {credsError && <div className="notice notice-error">{credsError}</div>}
      <Field label="Client ID">
        <input className="input" placeholder={bi('输入 X 应用的 Client ID', 'Enter X App Client ID')} value={creds.id} onChange={(e) => setCreds({ ...creds, id: e.target.value })} />
      </Field>
      <Field label="Client Secret" hint={bi('Client ID 以明文保存，Client Secret 加密保存，且不会再显示。', 'The Client ID is stored in plain text; the secret is stored encrypted and never shown again.')}>
        <div className="input-group">
          <input className="input" type={showSecret ? 'text' : 'password'} value={creds.secret} onChange={(e) => setCreds({ ...creds, secret: e.target.value })} />
          <button className="btn btn-sm" onClick={() => setShowSecret((s) => !s)}>
            {showSecret ? bi('隐藏 Client Secret', 'Hide Client Secret') : bi('显示 Client Secret', 'Show Client Secret')}
          </button>
        </div>
      </Field>
      <Field label={bi('回调地址', 'Callback URL')} hint={bi('在 X 应用设置中填写这个回调地址。', 'Enter this callback URL in the X app settings.')}>
        <div className="input-group">
          <input className="input mono" readOnly value={callback} />
          <button
            className="btn btn-sm"
            onClick={() =>
              void navigator.clipboard
                ?.writeText(callback)
                .then(() => toast.success(bi('回调地址已复制', 'Callback URL copied')))
                .catch((e) => toast.error(bi('复制回调地址失败：{{message}}', 'Failed to copy Callback URL: {{message}}', { message: errorText(e) })))
            }
          >
            {bi('复制', 'Copy')}
          </button>
        </div>
      </Field>
      <div className="dialog-actions">
        <button className="btn btn-primary" onClick={() => void saveCreds()}>
          {bi('保存凭据', 'Save Credentials')}
        </button>
      </div>
    </div>
  );
}

/** The Feishu / Lark bot page: its commands are not part of this version yet. */
export function FeishuSettingsPage() {
  const bi = useBi();
  return (
    <div className="empty-state" data-testid="settings-feishu">
      <div className="empty-title">{bi('飞书 / Lark 机器人暂不可用', 'Feishu / Lark robot is not available yet')}</div>
      <div className="empty-hint">
        {bi('这个版本还不能连接飞书或 Lark 机器人，相关设置会在后续版本中提供。', 'This version cannot connect a Feishu or Lark robot yet; its settings arrive in a later version.')}
      </div>
    </div>
  );
}

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { currentLanguage, setLanguage } from '../i18n';
import { isAiConfigured } from '../lib/aiConfig';
import { preferencesFromWire } from '../lib/preferences';
import { reportError } from '../lib/report';
import { dismissPythonPrompt, isPythonPromptDismissed } from '../lib/storage';
import { applyTheme } from '../lib/theme';
import { connectionLost, onConnectionChange } from '../lib/connection';
import { errorText } from '../native/bridge';
import { commands, type CloseBehavior, type Preferences } from '../native/commands';
import { dispatchPageEvent, ListenerManager } from '../native/events';
import { AppShell } from '../frame/AppShell';
import { TitleBar } from '../frame/TitleBar';
import { AiSetupScreen } from '../screens/AiSetupScreen';
import { WorkspaceSelectorScreen } from '../features/workspace/WorkspaceSelectorScreen';
import { SettingsDialog } from '../settings/SettingsDialog';
import { checkDependencies, dependencyState } from '../media/mediaModel';
import { Modal } from './Modal';
import { UiServicesProvider, ToastStack } from './services';
import { OPEN_SETTINGS_EVENT, ShellContext, type AiView, type SettingsSection, type UpdateInfo } from './shellContext';


export function App() {
  const { t } = useTranslation();
  const [preferences, setPreferences] = useState<Preferences | null>(null);
  const [storedStartup, setStoredStartup] = useState<string | null>(null);
  const closeBehavior = useRef<CloseBehavior>('ask');
  const themeRef = useRef<Preferences['theme']>('dark');
  const [updateInfo, setUpdateInfo] = useState<UpdateInfo | null>(null);
  const [portConflict, setPortConflict] = useState<string | null>(null);
  const [aiConfigured, setAiConfigured] = useState<boolean | null>(null);
  const [restoring, setRestoring] = useState(true);
  const [workspace, setWorkspace] = useState<string | null>(null);
  const [workspaceReady, setWorkspaceReady] = useState(false);
  const [closeOpen, setCloseOpen] = useState(false);
  const [closeBusy, setCloseBusy] = useState(false);
  const [pythonPrompt, setPythonPrompt] = useState(false);
  const [settings, setSettings] = useState<{ open: boolean; section: SettingsSection; aiView: AiView }>({
    open: false,
    section: 'preferences',
    aiView: 'main',
  });
  const [mediaDependencies, setMediaDependencies] = useState<{ result: unknown; failed: boolean } | null>(null);
  const opening = useRef(new Set<string>());
  const [initializing, setInitializing] = useState(false);

  const applyPreferences = useCallback((prefs: Preferences) => {
    setPreferences(prefs);
    themeRef.current = prefs.theme;
    applyTheme(prefs.theme);
    closeBehavior.current = prefs.closeWindowBehavior;
    setLanguage(prefs.language);
    document.documentElement.lang = prefs.language;
  }, []);

  const reloadPreferences = useCallback(async () => {
    const wire = await commands.getPreferences();
    setStoredStartup(wire.startup ?? null);
    applyPreferences(preferencesFromWire(wire, currentLanguage()));
  }, [applyPreferences]);

  const runPythonCheck = useCallback(async () => {
    try {
      const config = await commands.getAiConfig();
      if (!config || !Array.isArray(config.providers) || config.providers.length === 0) return;
      const env = await commands.checkXApiEnvironment();
      if (env?.python?.kind !== 'ready' && !isPythonPromptDismissed()) setPythonPrompt(true);
    } catch {
      /* the check is advisory */
    }
  }, []);

  const openWorkspace = useCallback(
    async (rawPath: string): Promise<boolean> => {
      const path = rawPath.trim();
      if (!path) return false;
      if (opening.current.has(path)) return false;
      opening.current.add(path);
      setInitializing(true);
      try {
        await commands.setCurrentWorkspace(path);
        setWorkspace(path);
        setWorkspaceReady(true);
        void runPythonCheck();
        return true;
      } catch (error) {
        void reportError('App.initializeWorkspace', 'Failed to initialize workspace', { path, error: errorText(error) });
        throw error;
      } finally {
        opening.current.delete(path);
        setInitializing(opening.current.size > 0);
      }
    },
    [runPythonCheck],
  );

  // Start of the page: listeners, preferences, bridge status, media check.
  useEffect(() => {
    const onQuitRequested = () => setCloseOpen(true);
    const listeners = new ListenerManager();
    let disposed = false;
    (async () => {
      await listeners.add('app-close-requested', () => {
        const behavior = closeBehavior.current;
        if (behavior === 'quit') {
          commands.quitApplication().catch((e) => reportError('App', 'Failed to quit application', { error: errorText(e) }));
        } else if (behavior === 'tray') {
          commands.hideToTray().catch((e) => reportError('App', 'Failed to hide window to tray', { error: errorText(e) }));
        } else setCloseOpen(true);
      });
      await listeners.add('menu-close-tab', () => dispatchPageEvent('app-close-tab-requested'));
      await listeners.add('menu-quit-requested', () => setCloseOpen(true));
      window.addEventListener('app-quit-requested', onQuitRequested);
      await listeners.add('settings-changed', () => {
        dispatchPageEvent('app-refresh-workspace-requested');
        reloadPreferences().catch((e) => console.debug('Failed to re-read preferences:', e));
      });
      const portListener = listeners.add<{ detail?: string }>('vorizevovid-port-conflict', (p) => {
        if (p && typeof p.detail === 'string') setPortConflict(p.detail);
      });
      const status = commands
        .getLocalBridgeRuntimeStatus()
        .then((s) => {
          if (s && s.state === 'portConflict' && s.detail && !disposed) setPortConflict(s.detail);
        })
        .catch((e) => console.debug('get_local_bridge_runtime_status failed:', e));
      await Promise.all([portListener, status]);
      await listeners.add<UpdateInfo>('app-update-available', (info) => {
        if (info && typeof info === 'object') setUpdateInfo(info);
      });
      await listeners.add<string>('workspace-changed', (path) => {
        if (typeof path !== 'string' || !path) return;
        setWorkspace(path);
        setWorkspaceReady(true);
        void runPythonCheck();
      });
      try {
        await reloadPreferences();
      } catch (error) {
        console.debug('Failed to read preferences:', error);
        themeRef.current = 'dark';
        applyTheme('dark');
      }
      commands.cancelCloseRequest().catch((e) => console.debug('cancel_close_request failed:', e));
      void checkDependencies().then((result) => !disposed && setMediaDependencies({ result, failed: dependencyState().error }));
    })();
    const media = window.matchMedia?.('(prefers-color-scheme: dark)');
    const onScheme = () => {
      commands
        .getPreferences()
        .then((wire) => {
          const prefs = preferencesFromWire(wire, currentLanguage());
          if (prefs.theme === 'system') applyTheme('system');
        })
        .catch(() => themeRef.current === 'system' && applyTheme('system'));
    };
    media?.addEventListener?.('change', onScheme);
    return () => {
      disposed = true;
      listeners.dispose();
      window.removeEventListener('app-quit-requested', onQuitRequested);
      media?.removeEventListener?.('change', onScheme);
    };
  }, [reloadPreferences, runPythonCheck]);

  // Root flow: AI configured? then restore the workspace of the run.
  useEffect(() => {
    let live = true;
    commands
      .getAiConfig()
      .then((c) => live && setAiConfigured(isAiConfigured(c)))
      .catch(() => live && setAiConfigured(false));
    (async () => {
      try {
        const path = await commands.getCurrentWorkspace();
        if (typeof path === 'string' && path.trim()) {
          try {
            await openWorkspace(path);
          } catch {
            await commands.clearCurrentWorkspace().catch((e) => console.warn('clear_current_workspace_command failed:', e));
          }
        }
      } catch (error) {
        void reportError('App.restoreRuntimeWorkspace', 'Failed to read runtime workspace', { error: errorText(error) });
      } finally {
        if (live) setRestoring(false);
      }
    })();
    return () => {
      live = false;
    };
  }, [openWorkspace]);

  // Settings dialog requests from anywhere on the page.
  useEffect(() => {
    const onOpen = (e: Event) => {
      const detail = (e as CustomEvent<{ section?: SettingsSection; aiView?: AiView }>).detail ?? {};
      setSettings({ open: true, section: detail.section ?? 'preferences', aiView: detail.aiView ?? 'main' });
    };
    window.addEventListener(OPEN_SETTINGS_EVENT, onOpen);
    return () => window.removeEventListener(OPEN_SETTINGS_EVENT, onOpen);
  }, []);

  const closeAction = async (run: () => Promise<unknown>, failure: string) => {
    setCloseBusy(true);
    try {
      await run();
      setCloseOpen(false);
    } catch (error) {
      void reportError('App', failure, { error: errorText(error) });
    } finally {
      setCloseBusy(false);
    }
  };

  const shellState = useMemo(
    () => ({ preferences, storedStartup, reloadPreferences, updateInfo, workspace, mediaDependencies }),
    [preferences, storedStartup, reloadPreferences, updateInfo, workspace, mediaDependencies],
  );

  const [connectionDown, setConnectionDown] = useState(connectionLost());
  useEffect(() => {
    const stop = onConnectionChange(setConnectionDown);
    // A quiet call now and then notices a lost connection even while the user does nothing.
    const timer = window.setInterval(() => {
      if (!connectionLost()) void commands.getAppEnv().catch(() => null);
    }, 5000);
    return () => {
      stop();
      window.clearInterval(timer);
    };
  }, []);

  const switchWorkspace = useCallback(() => setWorkspaceReady(false), []);
  const closeWorkspace = useCallback(async () => {
    try {
      await commands.clearCurrentWorkspace();
      setWorkspace(null);
      setWorkspaceReady(false);
    } catch (error) {
      void reportError('App.closeWorkspace', 'Failed to close workspace', { error: errorText(error) });
    }
  }, []);

  const openAiSettings = useCallback(() => setSettings({ open: true, section: 'ai-providers', aiView: 'custom' }), []);

  let screen: React.ReactNode;
  if (aiConfigured === null || restoring) {
    screen = (
      <div className="app-frame">
        <TitleBar inert />
        <div className="fullscreen-center">
          <div className="loading-block">
            <div className="spinner" />
            <span>{restoring ? t('app.openingWorkspace', '正在打开工作区文件夹...') : t('app.loading', '加载中...')}</span>
          </div>
        </div>
      </div>
    );
  } else if (!aiConfigured) {
    screen = <AiSetupScreen onConfigured={() => setAiConfigured(true)} />;
  } else if (!workspaceReady || !workspace) {
    screen = (
      <WorkspaceSelectorScreen
        onOpen={openWorkspace}
        initializing={initializing}
        currentPath={workspace}
        onBack={workspace ? () => setWorkspaceReady(true) : undefined}
      />
    );
  } else {
    screen = (
      <AppShell
        workspace={workspace}
        showGuideAssistant={preferences?.showGuideAssistant ?? false}
        portConflict={portConflict}
        onPortConflictHandled={() => setPortConflict(null)}
        onSwitchWorkspace={switchWorkspace}
        onCloseWorkspace={() => void closeWorkspace()}
      />
    );
  }

  return (
    <ShellContext.Provider value={shellState}>
      <UiServicesProvider onOpenAiSettings={openAiSettings}>
        {connectionDown && (
          <div className="connection-banner" role="status" aria-live="assertive" data-testid="connection-lost">
            <span className="spinner spinner-sm" />
            {t('connection.lost', '与 Rudevezivi 的连接已断开，正在重新连接…')}
          </div>
        )}
        {screen}
        {!(workspaceReady && workspace && aiConfigured) && <ToastStack placement="content" className="toast-stack-bottom" />}
        {settings.open && (
          <SettingsDialog
            section={settings.section}
            aiView={settings.aiView}
            onSectionChange={(section) => setSettings((s) => ({ ...s, section }))}
            onClose={() => setSettings({ open: false, section: 'preferences', aiView: 'main' })}
            storedTheme={() => themeRef.current}
          />
        )}
        {closeOpen && (
          <Modal
            title={t('app.closeConfirm.title', '关闭 Rudevezivi？')}
            onClose={() => void closeAction(() => commands.cancelCloseRequest(), 'Failed to cancel close request')}
            closeDisabled={closeBusy}
            closeLabel={t('common.close', '关闭')}
            width={440}
          >
            <p className="dialog-message">
              {t('app.closeConfirm.message', '你可以让应用在后台继续运行，或直接退出。')}
            </p>
            <div className="dialog-actions">
              <button
                className="btn"
                disabled={closeBusy}
                onClick={() => void closeAction(() => commands.cancelCloseRequest(), 'Failed to cancel close request')}
              >
                {t('common.cancel', '取消')}
              </button>
              <button
                className="btn"
                disabled={closeBusy}
                onClick={() => void closeAction(() => commands.hideToTray(), 'Failed to hide window to tray')}
              >
                {t('app.closeConfirm.keepRunning', '后台运行')}
              </button>
              <button
                className="btn btn-danger"
                disabled={closeBusy}
                onClick={() => void closeAction(() => commands.quitApplication(), 'Failed to quit application')}
              >
                {t('app.closeConfirm.exit', '退出')}
              </button>
            </div>
          </Modal>
        )}
        {pythonPrompt && (
          <div className="python-prompt card" role="dialog" aria-label={t('app.python.title', '需要 Python 环境')}>
            <div className="python-prompt-title">{t('app.python.title', '需要 Python 环境')}</div>
            <p>{t('app.python.message', '视频生成需要 Python 3.9 及以上版本，当前系统未检测到。')}</p>
            <div className="dialog-actions">
              <button
                className="btn"
                onClick={() => {
                  dismissPythonPrompt();
                  setPythonPrompt(false);
                }}
              >
                {t('app.python.skip', '跳过')}
              </button>
              <button
                className="btn btn-primary"
                onClick={() => {
                  setPythonPrompt(false);
                  window.dispatchEvent(new CustomEvent('app-ai-session-requested', { detail: t('app.python.installRequest', '请帮我安装 Python 3.11。') }));
                }}
              >
                {t('app.python.install', '让 AI 帮我安装')}
              </button>
            </div>
          </div>
        )}
      </UiServicesProvider>
    </ShellContext.Provider>
  );
}

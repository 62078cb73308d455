import { createRoot } from 'react-dom/client';
import { I18nextProvider } from 'react-i18next';
import { App } from './app/App';
import { ErrorBoundary } from './app/ErrorBoundary';
import { currentLanguage, i18n, setLanguage } from './i18n';
import { preferencesFromWire } from './lib/preferences';
import { installGlobalErrorReporting } from './lib/report';
import { applyTheme } from './lib/theme';
import { hasBridge } from './native/bridge';
import { commands } from './native/commands';
import './styles.css';

installGlobalErrorReporting();

// The stored theme and language are applied before anything is drawn, so the first frame
// already has them; a native side that does not answer quickly gets the defaults.
async function applyStoredLook(): Promise<void> {
  applyTheme('dark');
  if (!hasBridge()) return;
  const wire = await Promise.race([
    commands.getPreferences().catch(() => null),
    new Promise<null>((resolve) => setTimeout(() => resolve(null), 2500)),
  ]);
  if (!wire) return;
  const prefs = preferencesFromWire(wire, currentLanguage());
  applyTheme(prefs.theme);
  setLanguage(prefs.language);
  document.documentElement.lang = prefs.language;
}

void applyStoredLook().finally(() => {
  createRoot(document.getElementById('root')!).render(
    <ErrorBoundary>
      <I18nextProvider i18n={i18n}>
        <App />
      </I18nextProvider>
    </ErrorBoundary>,
  );
});

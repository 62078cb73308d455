import { createRoot } from 'react-dom/client';
import { I18nextProvider } from 'react-i18next';
import { App } from './app/App';
import { ErrorBoundary } from './app/ErrorBoundary';
import { i18n } from './i18n';
import { installGlobalErrorReporting } from './lib/report';
import './styles.css';

installGlobalErrorReporting();

createRoot(document.getElementById('root')!).render(
  <ErrorBoundary>
    <I18nextProvider i18n={i18n}>
      <App />
    </I18nextProvider>
  </ErrorBoundary>,
);

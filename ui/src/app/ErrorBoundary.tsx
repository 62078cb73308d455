import { Component, type ErrorInfo, type ReactNode } from 'react';
import { i18n } from '../i18n';
import { reportError } from '../lib/report';

export class ErrorBoundary extends Component<{ children: ReactNode }, { error: Error | null }> {
  state: { error: Error | null } = { error: null };

  static getDerivedStateFromError(error: Error) {
    return { error };
  }

  componentDidCatch(error: Error, info: ErrorInfo) {
    void reportError('ErrorBoundary', error?.message || 'A render error occurred without a message', {
      stack: error?.stack,
      componentStack: info.componentStack,
    });
  }

  render() {
    if (!this.state.error) return this.props.children;
    const t = i18n.t.bind(i18n);
    return (
      <div className="fullscreen-center">
        <div className="card error-card">
          <h1>{t('app.errorBoundary.title', '页面渲染时出错了')}</h1>
          <p>{t('app.errorBoundary.message', '应用遇到未捕获的渲染错误，已记录日志。点击下方按钮重新加载。')}</p>
          <pre className="error-detail">{this.state.error.message}</pre>
          <button className="btn btn-primary" onClick={() => window.location.reload()}>
            {t('app.errorBoundary.reload', '重新加载页面')}
          </button>
        </div>
      </div>
    );
  }
}

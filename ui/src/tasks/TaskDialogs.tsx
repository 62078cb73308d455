import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { copyText } from './copyText';
import { Modal } from '../app/Modal';
import { friendlyError } from '../lib/errorMessage';
import { errorText } from '../native/bridge';
import { tasksApi, type ExecutionDetail } from './tasksApi';
import { timeText, toTranscript, type Execution } from './tasksModel';
import { Transcript } from './Transcript';

export function execStatusText(t: (k: string) => string, status: string): string {
  return t(`tasksView.exec.${['pending', 'running', 'success', 'failure'].includes(status) ? status : 'failure'}`);
}

/** Polls an execution once a second while it runs; stops when it ends or the dialog closes. */
function useLiveExecution(initial: ExecutionDetail, onEnded: () => void) {
  const [detail, setDetail] = useState(initial);
  const ended = useRef(onEnded);
  ended.current = onEnded;
  const running = detail.execution.status === 'running';
  useEffect(() => {
    if (!running) return;
    let alive = true;
    const timer = window.setInterval(() => {
      tasksApi
        .executionDetail(initial.execution.id)
        .then((next) => {
          if (!alive) return;
          setDetail(next);
          if (next.execution.status !== 'running') ended.current();
        })
        .catch((e: unknown) => console.debug('execution poll failed', e));
    }, 1000);
    return () => {
      alive = false;
      window.clearInterval(timer);
    };
  }, [running, initial.execution.id]);
  return [detail, setDetail] as const;
}

export function TranscriptDialog({ initial, onClose, onEnded }: { initial: ExecutionDetail; onClose: () => void; onEnded: () => void }) {
  const { t } = useTranslation();
  const [detail] = useLiveExecution(initial, onEnded);
  const [stopping, setStopping] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const exec = detail.execution;
  const running = exec.status === 'running';
  const messages = toTranscript(detail.session?.messages ?? []).filter((m) => m.role !== 'user');
  const raw = exec.errorMessage || exec.error;
  const friendly = raw ? friendlyError(t, raw) : '';
  const last = messages[messages.length - 1];
  const stop = useCallback(() => {
    setStopping(true);
    tasksApi
      .cancelAi(exec.id)
      .then(() => setNote(t('tasksView.execDialog.stopSent')))
      .catch((e: unknown) => {
        setNote(errorText(e) || t('tasksView.execDialog.stopFailed'));
        setStopping(false);
      });
  }, [exec.id, t]);
  return (
    <Modal title={t('tasksView.transcript.title')} onClose={onClose} width={860} closeLabel={t('common.close')}>
      <div className="task-dialog" data-testid="transcript-dialog">
        <div className="task-dialog-head">
          <span className={`task-badge tone-${exec.status}`} data-testid="transcript-status">
            {execStatusText(t, exec.status)}
          </span>
          <span className="task-badge">{t('tasksView.transcript.readOnly')}</span>
          <span className="muted">{t('tasksView.transcript.startTime', { time: timeText(exec.startTime) })}</span>
          <span className="muted">{detail.session?.id}</span>
          <span className="muted">{t('tasksView.transcript.messageCount', { count: messages.length })}</span>
          {running && (
            <button type="button" className="btn btn-sm btn-danger" disabled={stopping} onClick={stop} data-testid="transcript-stop">
              {stopping ? t('tasksView.execDialog.stopping') : t('tasksView.execDialog.stop')}
            </button>
          )}
        </div>
        {note && <div className="task-note">{note}</div>}
        <div className="task-cards">
          <div className="task-card-mini">
            <div className="muted">{t('tasksView.transcript.executionStatus')}</div>
            <div>{execStatusText(t, exec.status)}</div>
          </div>
          <div className="task-card-mini">
            <div className="muted">{t('tasksView.transcript.sessionId')}</div>
            <div>{exec.sessionCode ?? '—'}</div>
          </div>
          <div className="task-card-mini">
            <div className="muted">{t('tasksView.transcript.messages')}</div>
            <div>{messages.length}</div>
          </div>
        </div>
        {exec.status === 'failure' && raw && (
          <div className="task-error-box" data-testid="transcript-failure">
            <div className="task-error-title">{t('tasksView.transcript.failureReason')}</div>
            <div data-testid="transcript-friendly-error">{friendly}</div>
            {friendly !== raw && <div className="muted task-raw-error">{raw}</div>}
          </div>
        )}
        {messages.length === 0 ? (
          <div className="empty-state">
            <div className="empty-title">{running ? t('tasksView.transcript.processingTitle') : t('tasksView.transcript.noMessagesTitle')}</div>
            <div className="empty-hint">{running ? t('tasksView.transcript.processingHint') : t('tasksView.transcript.noMessagesHint')}</div>
          </div>
        ) : (
          <section>
            <h4>{t('tasksView.transcript.processMessages')}</h4>
            <p className="muted">{t('tasksView.transcript.processNote')}</p>
            {running && last?.status && <div className="task-note muted">{last.status}</div>}
            <Transcript messages={messages} live={running} />
          </section>
        )}
        <div className="task-notice">
          <strong>{t('tasksView.transcript.noticeTitle')}</strong>
          <p>{t('tasksView.transcript.notice')}</p>
        </div>
      </div>
    </Modal>
  );
}

/** A copy button that reads "Copied" for 1.5 seconds after a successful copy. */
function CopyButton({ text, label, testId }: { text: string; label: string; testId?: string }) {
  const { t } = useTranslation();
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = window.setTimeout(() => setCopied(false), 1500);
    return () => window.clearTimeout(timer);
  }, [copied]);
  return (
    <button type="button" className="btn btn-sm" data-testid={testId} onClick={() => void copyText(text).then(() => setCopied(true), () => setCopied(false))}>
      {copied ? t('tasksView.execDialog.copied') : label}
    </button>
  );
}

export function ExecutionDialog({ execution, onClose, onEnded }: { execution: Execution; onClose: () => void; onEnded: () => void }) {
  const { t } = useTranslation();
  const [detail, setDetail] = useLiveExecution({ execution, session: null }, onEnded);
  const [now, setNow] = useState(Date.now());
  const [stopping, setStopping] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const exec = detail.execution;
  const running = exec.status === 'running';
  useEffect(() => {
    if (!running) return;
    const timer = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(timer);
  }, [running]);
  const duration =
    exec.duration !== undefined
      ? `${exec.duration.toFixed(2)}s`
      : running && exec.startTime
        ? `${(Math.max(0, now - new Date(exec.startTime).getTime()) / 1000).toFixed(1)}s`
        : '-';
  const stop = () => {
    setStopping(true);
    tasksApi
      .cancelScript(exec.id)
      .then(async () => {
        setNote(t('tasksView.execDialog.stopSent'));
        setDetail(await tasksApi.executionDetail(exec.id));
      })
      .catch((e: unknown) => setNote(errorText(e) || t('tasksView.execDialog.stopFailed')))
      .finally(() => setStopping(false));
  };
  return (
    <Modal title={t('tasksView.execDialog.title')} onClose={onClose} width={760} closeLabel={t('common.close')}>
      <div className="task-dialog" data-testid="execution-dialog">
        <div className="task-dialog-head">
          <span className="muted">{timeText(exec.startTime)}</span>
          <span className={`task-badge tone-${exec.status}`}>{execStatusText(t, exec.status)}</span>
          {running && (
            <button type="button" className="btn btn-sm btn-danger" disabled={stopping} onClick={stop}>
              {stopping ? t('tasksView.execDialog.stopping') : t('tasksView.execDialog.stop')}
            </button>
          )}
        </div>
        {note && <div className="task-note">{note}</div>}
        <dl className="task-dl">
          <dt>{t('tasksView.detail.status')}</dt>
          <dd>{execStatusText(t, exec.status)}</dd>
          <dt>{t('tasksView.detail.exitCode')}</dt>
          <dd>{exec.exitCode ?? '-'}</dd>
          <dt>{t('tasksView.detail.duration')}</dt>
          <dd>{duration}</dd>
        </dl>
        {exec.error && (
          <section>
            <div className="task-card-head">
              <h4>{t('tasksView.detail.errorInfo')}</h4>
              <CopyButton text={exec.error} label={t('tasksView.execDialog.copy')} />
            </div>
            <pre className="code-block">{exec.error}</pre>
          </section>
        )}
        <section>
          <div className="task-card-head">
            <h4>{t('tasksView.detail.output')}</h4>
            {exec.output && <CopyButton text={exec.output} label={t('tasksView.execDialog.copyAll')} testId="exec-copy-output" />}
          </div>
          <pre className="code-block">{exec.output || '—'}</pre>
        </section>
        {(exec.scriptPath || exec.workingDirectory || exec.command) && (
          <section>
            <h4>{t('tasksView.execDialog.context')}</h4>
            <dl className="task-dl">
              {exec.scriptPath && (
                <>
                  <dt>{t('tasksView.execDialog.scriptPath')}</dt>
                  <dd>{exec.scriptPath}</dd>
                </>
              )}
              {exec.workingDirectory && (
                <>
                  <dt>{t('tasksView.execDialog.workingDirectory')}</dt>
                  <dd>{exec.workingDirectory}</dd>
                </>
              )}
              {exec.command && (
                <>
                  <dt>{t('tasksView.execDialog.command')}</dt>
                  <dd>{exec.command}</dd>
                </>
              )}
            </dl>
          </section>
        )}
      </div>
    </Modal>
  );
}

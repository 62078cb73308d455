import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useToast } from '../app/services';
import { ListenerManager } from '../native/events';
import {
  LONG_TEXT_CHARS,
  MAX_TTS_CHARS,
  countChars,
  estimateDuration,
  mediaService,
  type MediaComplete,
  type MediaProgress,
  type Voice,
} from './mediaService';
import { localFileUrl } from '../features/workspace/workspaceModel';
import { commands } from '../native/commands';
import { audioFileName, withExtension } from './mediaModel';
import { SaveFileDialog, isBrowserShell, nativeSavePath } from './SaveFileDialog';
import { VoicePicker } from './VoicePicker';

const DEFAULT_VOICE = 'zh_female_xiaohe_uranus_bigtts';
// The form draft lives for the life of the window.
let draft = { text: '', title: '', voice: DEFAULT_VOICE };
export function clearTtsDraft() {
  draft = { text: '', title: '', voice: DEFAULT_VOICE };
}
export function ttsDraftHasText() {
  return draft.text.trim() !== '';
}

export function useVoiceList() {
  const [voices, setVoices] = useState<Voice[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [degraded, setDegraded] = useState(false);
  const [fetchedAt, setFetchedAt] = useState(0);
  const load = useCallback(() => {
    setLoading(true);
    mediaService
      .voices()
      .then((list) => {
        setVoices(list.voices);
        setDegraded(list.degraded);
        setFetchedAt(list.fetchedAt);
        setError(null);
      })
      .catch((e: unknown) => {
        setVoices([]);
        setError(e instanceof Error && e.message ? e.message : 'Unknown error');
      })
      .finally(() => setLoading(false));
  }, []);
  useEffect(load, [load]);
  return { voices, loading, error, degraded, fetchedAt, retry: load };
}

/** The Text to Speech screen: long text in, one MP3 out through a speech job. */
export function TextToSpeech({ onBack, onOpenRecord }: { onBack: () => void; onOpenRecord: (id: string) => void }) {
  const { t } = useTranslation();
  const toast = useToast();
  const [text, setText] = useState(draft.text);
  const [title, setTitle] = useState(draft.title);
  const [voice, setVoice] = useState(draft.voice);
  const voiceList = useVoiceList();
  const [jobId, setJobId] = useState<string | null>(null);
  const [submitting, setSubmitting] = useState(false);
  const [progress, setProgress] = useState<MediaProgress | null>(null);
  const [result, setResult] = useState<{ status: string; outputPath?: string; error?: string; title?: string | null } | null>(null);
  const [saveState, setSaveState] = useState<'idle' | 'saving' | 'saved'>('idle');
  const [inPageSave, setInPageSave] = useState<{ name: string; folder: string } | null>(null);
  const cancelledId = useRef<string | null>(null);
  const lastId = useRef<string | null>(null);
  const jobRef = useRef<string | null>(null);
  jobRef.current = jobId;

  useEffect(() => {
    draft = { text, title, voice };
  }, [text, title, voice]);

  useEffect(() => {
    const listeners = new ListenerManager();
    void listeners.add<MediaProgress>('media-progress', (p) => {
      if (p.id === jobRef.current) setProgress(p);
    });
    void listeners.add<MediaComplete>('media-complete', (p) => {
      if (p.id !== jobRef.current || !['completed', 'failed', 'cancelled'].includes(p.status)) return;
      setJobId(null);
      setProgress(null);
      if (p.status === 'completed') {
        toast.success(t('media.tts.done'));
        setResult({ status: 'completed', outputPath: p.outputPath });
        void mediaService
          .query(p.id)
          .then((r) => setResult({ status: 'completed', outputPath: r.outputPath ?? p.outputPath, title: r.title }))
          .catch(() => {});
      } else if (p.status === 'cancelled') {
        toast.info(t('media.tts.cancelled'));
        cancelledId.current = p.id;
        setResult({ status: 'cancelled' });
      } else {
        const error = p.error || t('media.tts.failed');
        toast.error(error);
        setResult({ status: 'failed', error });
      }
      lastId.current = p.id;
    });
    return () => listeners.dispose();
  }, [t, toast]);

  const count = countChars(text.trim());
  const estimate = estimateDuration(count);
  const running = submitting || jobId !== null;

  const generate = async () => {
    if (!text.trim()) return toast.warning(t('media.tts.emptyText'));
    if (count > MAX_TTS_CHARS) return toast.warning(t('media.tts.tooLong', { count: MAX_TTS_CHARS }));
    if (!voice) return toast.warning(t('media.tts.noVoice'));
    if (cancelledId.current) {
      const old = cancelledId.current;
      cancelledId.current = null;
      await mediaService.remove(old).catch((e: unknown) => console.debug('delete cancelled record failed', e));
    }
    setResult(null);
    setSubmitting(true);
    try {
      const params: { text: string; voice: string; title?: string } = { text: text.trim(), voice };
      if (title.trim()) params.title = title.trim();
      const id = await mediaService.createTts(params);
      setJobId(id);
      clearTtsDraft();
    } catch (e) {
      const error = e instanceof Error ? e.message : String(e);
      toast.error(error);
      setResult({ status: 'failed', error });
    } finally {
      setSubmitting(false);
    }
  };
  const leave = async () => {
    if (text.trim() === '') return onBack();
    const answer = await toast.confirm({
      title: t('media.draft.title'),
      message: t('media.tts.discardMessage'),
      confirmText: t('media.draft.discard'),
      cancelText: t('media.draft.keep'),
      danger: true,
    });
    if (typeof answer === 'boolean' ? answer : answer.confirmed) {
      clearTtsDraft();
      setText('');
      setTitle('');
      setVoice(DEFAULT_VOICE);
    }
    onBack();
  };

  const copyTo = async (source: string, chosen: string) => {
    setSaveState('saving');
    try {
      await mediaService.saveToPath(source, withExtension(chosen, 'mp3'));
      setSaveState('saved');
      window.setTimeout(() => setSaveState('idle'), 2000);
    } catch (e) {
      setSaveState('idle');
      toast.error(e instanceof Error ? e.message : String(e));
    }
  };
  const saveAs = async () => {
    const source = result?.outputPath;
    if (!source) return toast.warning(t('media.save.noSource'));
    const name = audioFileName(result?.title, title, lastId.current ?? '');
    if (await isBrowserShell()) {
      const folder = (await commands.getCurrentWorkspace().catch(() => null)) ?? '';
      setInPageSave({ name, folder });
      return;
    }
    try {
      const chosen = await nativeSavePath(t('media.tts.exportTitle'), name, 'mp3');
      if (chosen) await copyTo(source, chosen);
    } catch (e) {
      toast.error(e instanceof Error ? e.message : String(e));
    }
  };

  const cancel = () => {
    if (!jobId) return toast.info(t('media.tts.submitting'));
    void mediaService.cancel(jobId).catch((e: unknown) => toast.error(e instanceof Error ? e.message : String(e)));
  };

  let stepText = '';
  if (progress) {
    if (progress.frameCurrent !== undefined && progress.frameTotal !== undefined)
      stepText = t('media.tts.segment', { current: progress.frameCurrent, total: progress.frameTotal });
    else if (progress.step === 'synthesizing_speech') stepText = t('media.tts.synthesizing');
    else if (progress.step === 'tts_preparing') stepText = t('media.tts.preparing');
    else stepText = progress.step;
  }
  const percent = Math.round((progress?.progress ?? 0) * 100);

  return (
    <div className="media-tool tts-screen" data-testid="tts-screen">
      <div className="media-tool-header">
        <button type="button" className="link-btn" data-testid="tts-back" onClick={() => void leave()}>
          ← {t('media.back')}
        </button>
        <h2>{t('media.tools.media-text-to-speech.label')}</h2>
      </div>
      <label className="field">
        <span>{t('media.tts.titleLabel')}</span>
        <input className="input" value={title} disabled={running} placeholder={t('media.tts.titlePlaceholder')} onChange={(e) => setTitle(e.target.value)} />
      </label>
      <label className="field">
        <span>{t('media.tts.textLabel')}</span>
        <textarea
          className="input"
          data-testid="tts-text"
          value={text}
          rows={10}
          disabled={running}
          placeholder={t('media.tts.textPlaceholder')}
          onChange={(e) => setText(e.target.value)}
        />
      </label>
      <div className={`tts-counter ${count > MAX_TTS_CHARS ? 'over' : ''}`} data-testid="tts-counter">
        {t('media.tts.counter', {
          count,
          duration: estimate ? t(estimate[1] === 's' ? 'media.tts.seconds' : 'media.tts.minutes', { count: estimate[0] }) : '-',
        })}
      </div>
      {count >= LONG_TEXT_CHARS && <div className="notice">{t('media.tts.longNotice')}</div>}
      <div className="field">
        <span>{t('media.tts.voiceLabel')}</span>
        <VoicePicker
          voices={voiceList.voices}
          value={voice}
          onChange={setVoice}
          disabled={running}
          loading={voiceList.loading}
          error={voiceList.error}
          onRetry={voiceList.retry}
        />
        {voiceList.degraded && (
          <div className="muted">
            {t('media.voice.degraded', { time: voiceList.fetchedAt ? new Date(voiceList.fetchedAt).toLocaleString() : '—' })}
          </div>
        )}
      </div>
      <div className="media-actions">
        <button type="button" className="btn btn-primary" data-testid="tts-generate" disabled={running} onClick={() => void generate()}>
          {t('media.tts.generate')}
        </button>
        {running && (
          <button type="button" className="btn" data-testid="tts-cancel" onClick={cancel}>
            {t('media.tts.cancel')}
          </button>
        )}
      </div>
      {running && (
        <div className="media-progress" data-testid="tts-progress">
          <div className="progress-bar">
            <div className="progress-fill" style={{ width: `${percent}%` }} />
          </div>
          <span>
            {percent}% {stepText}
          </span>
        </div>
      )}
      {result?.status === 'completed' && (
        <div className="media-result" data-testid="tts-result">
          <div>{t('media.tts.done')}</div>
          {result.outputPath && (
            <>
              <audio className="media-audio" data-testid="tts-player" controls preload="metadata" src={localFileUrl(result.outputPath)} />
              <code className="media-path">{result.outputPath}</code>
            </>
          )}
          <div className="media-actions">
            <button type="button" className="btn btn-sm" data-testid="tts-save-as" disabled={saveState === 'saving'} onClick={() => void saveAs()}>
              {saveState === 'saving' ? t('media.save.saving') : saveState === 'saved' ? t('media.save.saved') : t('media.save.saveAs')}
            </button>
            <button type="button" className="btn btn-sm" onClick={() => void generate()}>
              {t('media.tts.regenerate')}
            </button>
            {lastId.current && (
              <button type="button" className="btn btn-sm" onClick={() => onOpenRecord(lastId.current!)}>
                {t('media.tts.viewRecord')}
              </button>
            )}
          </div>
        </div>
      )}
      {inPageSave && result?.outputPath && (
        <SaveFileDialog
          title={t('media.tts.exportTitle')}
          defaultName={inPageSave.name}
          defaultFolder={inPageSave.folder}
          onCancel={() => setInPageSave(null)}
          onSave={(path) => {
            setInPageSave(null);
            void copyTo(result.outputPath!, path);
          }}
        />
      )}
      {result?.status === 'failed' && (
        <div className="media-error" role="alert" data-testid="tts-error">
          <div className="media-error-title">{t('media.tts.failed')}</div>
          <div>{result.error}</div>
        </div>
      )}
    </div>
  );
}

import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Modal } from '../app/Modal';
import { useToast } from '../app/services';
import { Markdown } from '../lib/markdown';
import { errorText, invoke } from '../native/bridge';
import {
  attachmentBadge,
  groupItems,
  isImageAttachment,
  shortenThinking,
  timeText,
  type TranscriptAttachment,
  type TranscriptItem,
  type TranscriptMessage,
  type TranscriptTool,
} from './tasksModel';

const SAVE_NOTICE_MS = 8000;

/** A user message's attachments: image thumbnails that open a preview, other files with a download button. */
function AttachmentChips({ attachments }: { attachments: TranscriptAttachment[] }) {
  const { t } = useTranslation();
  const toast = useToast();
  const [preview, setPreview] = useState<TranscriptAttachment | null>(null);
  const download = async (a: TranscriptAttachment) => {
    const path = a.absPath ?? a.relPath;
    try {
      const saved = path
        ? await invoke<boolean>('save_attachment_from_path', { path, filename: a.name })
        : await invoke<boolean>('save_attachment', { filename: a.name, base64Data: a.base64 ?? '' });
      if (saved !== false) toast.success(t('tasksView.transcript.saved', { name: a.name }), SAVE_NOTICE_MS);
    } catch (e) {
      toast.error(t('tasksView.transcript.saveFailed', { error: errorText(e) }), SAVE_NOTICE_MS);
    }
  };
  return (
    <div className="tr-attachments" data-testid="transcript-attachments">
      {attachments.map((a, index) =>
        isImageAttachment(a) ? (
          a.base64 ? (
            <button key={index} type="button" className="tr-chip tr-chip-image" title={a.name} onClick={() => setPreview(a)}>
              <img src={`data:${a.mediaType || 'image/png'};base64,${a.base64}`} alt={a.name} />
            </button>
          ) : (
            <span key={index} className="tr-chip muted" title={a.name}>
              {t('tasksView.transcript.imageLost')}
            </span>
          )
        ) : (
          <span key={index} className="tr-chip" title={a.name}>
            <span className="tr-chip-badge">{attachmentBadge(a)}</span>
            <span className="tr-chip-name">{a.name}</span>
            <button type="button" className="btn btn-sm" onClick={() => void download(a)}>
              {t('tasksView.transcript.download')}
            </button>
          </span>
        ),
      )}
      {preview && (
        <Modal title={preview.name} onClose={() => setPreview(null)} width={760} closeLabel={t('common.close')}>
          <img className="tr-preview" src={`data:${preview.mediaType || 'image/png'};base64,${preview.base64}`} alt={preview.name} />
        </Modal>
      )}
    </div>
  );
}

function ThinkingBlock({ item }: { item: TranscriptItem & { type: 'thinking' } }) {
  const { t } = useTranslation();
  const [revealed, setRevealed] = useState(0);
  const [full, setFull] = useState(false);
  const short = full ? null : shortenThinking(item.content, revealed);
  return (
    <details className="tr-thinking" data-testid="transcript-thinking">
      <summary>{item.active ? t('tasksView.transcript.thinking') : t('tasksView.transcript.thinkingDone')}</summary>
      {short ? (
        <div className="tr-thinking-text">
          {short.head}
          <div className="muted">…</div>
          <div className="tr-omitted">
            {t('tasksView.transcript.omitted', { count: short.omitted })}{' '}
            <button type="button" className="btn btn-sm btn-ghost" onClick={() => setFull(true)}>
              {t('tasksView.transcript.showFull')}
            </button>
            <button type="button" className="btn btn-sm btn-ghost" onClick={() => setRevealed((r) => r + 8192)}>
              {t('tasksView.transcript.loadMore', { count: short.omitted })}
            </button>
          </div>
          {short.tail}
        </div>
      ) : (
        <div className="tr-thinking-text">{item.content}</div>
      )}
    </details>
  );
}

function ToolBlock({ call, live }: { call: TranscriptTool; live: boolean }) {
  const { t } = useTranslation();
  const [now, setNow] = useState(Date.now());
  const running = call.status === 'running' && live;
  useEffect(() => {
    if (!running) return;
    const timer = window.setInterval(() => setNow(Date.now()), 200);
    return () => window.clearInterval(timer);
  }, [running]);
  const seconds =
    call.duration !== undefined
      ? call.duration
      : call.endTime && call.startTime
        ? (call.endTime - call.startTime) / 1000
        : running && call.startTime
          ? (now - call.startTime) / 1000
          : undefined;
  const state =
    call.status === 'success'
      ? t('tasksView.transcript.toolDone')
      : call.status === 'running'
        ? t('tasksView.transcript.toolRunning')
        : call.status === 'cancelled'
          ? t('tasksView.transcript.toolCancelled')
          : call.status === 'error'
            ? t('tasksView.transcript.toolError')
            : call.status;
  return (
    <details className={`tr-tool tr-tool-${call.status}`} data-testid="transcript-tool">
      <summary>
        <span className="tr-tool-name">{call.tool}</span>
        <span className="tr-tool-state">{state}</span>
        <span className="tr-tool-action muted">{call.action}</span>
        {seconds !== undefined && <span className="muted">{seconds.toFixed(1)}s</span>}
      </summary>
      {call.output && <pre className="tr-tool-output">{call.output}</pre>}
    </details>
  );
}

/** A stored agent conversation, read-only: working groups of thinking and tools, then the text. */
export function Transcript({ messages, live = false, showMeta = true }: { messages: TranscriptMessage[]; live?: boolean; showMeta?: boolean }) {
  const { t } = useTranslation();
  return (
    <div className="transcript" data-testid="transcript">
      {messages.map((message) => (
        <div key={message.id} className={`tr-msg tr-msg-${message.role}`} data-testid={`transcript-${message.role}`}>
          {showMeta && (
            <div className="tr-meta muted">
              {message.role === 'user' ? t('tasksView.transcript.user') : t('tasksView.transcript.assistant')} ·{' '}
              {timeText(message.timestamp ? new Date(message.timestamp).toISOString() : '')}
            </div>
          )}
          {message.role === 'user' ? (
            <>
              <div className="tr-user-text">{message.content}</div>
              {message.attachments.length > 0 && <AttachmentChips attachments={message.attachments} />}
            </>
          ) : (
            groupItems(message.items).map((block, index) =>
              block.kind === 'work' ? (
                <div key={`work-${index}`} className="tr-work">
                  {block.items.map((item) =>
                    item.type === 'thinking' ? (
                      <ThinkingBlock key={item.id} item={item} />
                    ) : item.type === 'tool' ? (
                      <ToolBlock key={item.id} call={item.call} live={live} />
                    ) : null,
                  )}
                </div>
              ) : (
                <div key={block.item.id} className="tr-text" data-testid="transcript-text">
                  <Markdown source={block.item.content} />
                </div>
              ),
            )
          )}
          {message.status === 'interrupted' && <div className="tr-interrupted muted">{t('tasksView.transcript.interrupted')}</div>}
        </div>
      ))}
    </div>
  );
}

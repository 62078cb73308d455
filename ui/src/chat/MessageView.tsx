import { memo, useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useChatToast } from '../app/services';
import { Icon } from '../frame/icons';
import { errorText, openWithSystem } from '../native/bridge';
import { chipLabel } from './attachments';
import { chatApi } from './chatApi';
import type { AttachmentView, ChatMessage, ToolCallView } from './chatModel';
import { externalHref, renderMarkdown } from './markdown';
import { cutThinking, showsStatusLine, statusLine, STREAM_TICK_MS, THINKING_STEP, toolDuration, toolRowOpen } from './streamRules';

const PUBLISH_TOOL = 'PublishToPlatform';

/** The current time, re-read every `ms` while `active`. */
function useClock(active: boolean, ms = STREAM_TICK_MS): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    setNow(Date.now());
    const timer = window.setInterval(() => setNow(Date.now()), ms);
    return () => window.clearInterval(timer);
  }, [active, ms]);
  return now;
}

function ThinkingText({ text }: { text: string }) {
  const { t } = useTranslation();
  const [revealed, setRevealed] = useState(0);
  const cut = cutThinking(text, revealed);
  if (cut.omitted === 0) return <div className="chat-thinking-text">{text}</div>;
  return (
    <div className="chat-thinking-text" data-testid="chat-thinking-cut">
      {cut.head}
      <div className="chat-thinking-gap">
        <span>…</span>
        <span className="muted">{t('chat.thinkingOmitted', { count: cut.omitted })}</span>
        <button className="btn btn-sm" data-testid="chat-thinking-more" onClick={() => setRevealed((n) => n + THINKING_STEP)}>
          {cut.omitted <= THINKING_STEP ? t('chat.thinkingShowAll') : t('chat.thinkingLoadMore', { count: cut.omitted })}
        </button>
      </div>
      {cut.tail}
    </div>
  );
}

function ToolRow({ call, streaming, statusText, now }: { call: ToolCallView; streaming: boolean; statusText?: string; now: number }) {
  const { t } = useTranslation();
  const [toggled, setToggled] = useState<boolean | null>(null);
  const autoOpened = useRef(false);
  if (call.status === 'running' && streaming) autoOpened.current = true;
  const open = toolRowOpen(call, streaming, toggled, autoOpened.current);
  const seconds = toolDuration(call, now);
  return (
    <details
      className={`chat-tool-call chat-tool-${call.status}`}
      data-testid="chat-tool-call"
      open={open}
      onToggle={(e) => {
        const next = (e.currentTarget as HTMLDetailsElement).open;
        if (next !== open) setToggled(next);
      }}
    >
      <summary
        onClick={(e) => {
          e.preventDefault();
          setToggled(!open);
        }}
      >
        <span className="chat-tool-name">{call.tool}</span>
        {!open && <span className="chat-tool-action muted">{call.action}</span>}
        <span className="chat-tool-state">{t(`chat.tool.${call.status}`)}</span>
        {seconds && (
          <span className="muted" data-testid="chat-tool-duration">
            {seconds}
          </span>
        )}
      </summary>
      {call.action && <div className="chat-tool-action-full muted">{call.action}</div>}
      {call.tool === PUBLISH_TOOL && call.status === 'running' && statusText && (
        <div className="chat-tool-progress" data-testid="chat-tool-progress">
          {statusText}
        </div>
      )}
      {call.output && <pre className="chat-tool-output">{call.output}</pre>}
    </details>
  );
}

function StatusLineView({ message, now }: { message: ChatMessage; now: number }) {
  const { t } = useTranslation();
  if (!showsStatusLine(message, now)) return null;
  const line = statusLine(message.status, message.thinking.trim().length > 0);
  return (
    <div className={line.amber ? 'chat-status chat-status-retry' : 'chat-status muted'} data-testid="chat-status-line">
      {line.key ? t(line.key) : line.text}
    </div>
  );
}

function Markdown({ text }: { text: string }) {
  const html = useMemo(() => renderMarkdown(text), [text]);
  return (
    <div
      className="chat-md"
      onClick={(e) => {
        const link = (e.target as HTMLElement).closest('a');
        if (!link) return;
        e.preventDefault();
        const href = externalHref(link.getAttribute('href'));
        if (href) void openWithSystem(href).catch((err) => console.error('open link failed', err));
      }}
      dangerouslySetInnerHTML={{ __html: html }}
    />
  );
}

function CopyButton({ text }: { text: string }) {
  const { t } = useTranslation();
  const [copied, setCopied] = useState(false);
  return (
    <button
      className="icon-btn chat-copy"
      aria-label={t('chat.copy')}
      title={t('chat.copy')}
      onClick={() => {
        void navigator.clipboard?.writeText(text).then(() => {
          setCopied(true);
          window.setTimeout(() => setCopied(false), 2000);
        });
      }}
    >
      {copied ? '✓' : <Icon.file size={12} />}
    </button>
  );
}

function AttachmentChip({ attachment }: { attachment: AttachmentView }) {
  const { t } = useTranslation();
  const toast = useChatToast();
  const [saving, setSaving] = useState(false);
  const [preview, setPreview] = useState(false);
  const image = attachment.mediaType.startsWith('image/') && !!attachment.base64;
  const save = async () => {
    setSaving(true);
    try {
      const saved = attachment.absPath
        ? await chatApi.saveAttachmentFromPath(attachment.absPath, attachment.name)
        : await chatApi.saveAttachment(attachment.name, attachment.base64 ?? '');
      if (saved) toast.success(t('chat.saved', { name: attachment.name }));
    } catch (e) {
      toast.error(t('chat.saveFailed', { error: errorText(e) }), 8000);
    } finally {
      setSaving(false);
    }
  };
  if (image)
    return (
      <>
        <button className="chat-file-chip" onClick={() => setPreview(true)} title={attachment.name}>
          <img className="chat-thumb" alt={attachment.name} src={`data:${attachment.mediaType};base64,${attachment.base64}`} />
        </button>
        {preview && (
          <div className="chat-preview" role="dialog">
            <img alt={attachment.name} src={`data:${attachment.mediaType};base64,${attachment.base64}`} />
            <button className="btn btn-sm" onClick={() => setPreview(false)}>
              {t('chat.closePreview')}
            </button>
          </div>
        )}
      </>
    );
  return (
    <span className="chat-file-chip" data-testid="chat-file-chip" title={attachment.name}>
      <span className="chat-file-ext">{chipLabel(attachment.name, attachment.mediaType)}</span>
      <span className="chat-attachment-name">{attachment.name}</span>
      {(attachment.absPath || attachment.base64) && (
        <button className="icon-btn" disabled={saving} aria-label={t('chat.download')} title={saving ? t('chat.saving') : t('chat.download')} onClick={() => void save()}>
          ↓
        </button>
      )}
    </span>
  );
}

export const MessageView = memo(function MessageView({
  message,
  resend,
  busy,
  onResend,
}: {
  message: ChatMessage;
  // The text a Resend sends again, for an interrupted answer.
  resend: string | null;
  busy: boolean;
  onResend: (text: string) => void;
}) {
  const { t } = useTranslation();
  const running = message.streaming || message.toolCalls.some((c) => c.status === 'running');
  const now = useClock(running);
  if (message.role === 'user')
    return (
      <div className="chat-msg chat-msg-user" data-testid="chat-user-message">
        <div className="chat-bubble">
          {message.attachments && message.attachments.length > 0 && (
            <div className="chat-bubble-files">
              {message.attachments.map((a) => (
                <AttachmentChip key={a.id} attachment={a} />
              ))}
            </div>
          )}
          {message.content}
        </div>
      </div>
    );
  const calls = new Map(message.toolCalls.map((c) => [c.id, c]));
  return (
    <div className="chat-msg chat-msg-assistant" data-testid="chat-assistant-message">
      {message.timeline.map((item) => {
        if (item.type === 'thinking')
          return (
            <details key={item.id} className="chat-thinking">
              <summary>{item.active ? t('chat.thinking') : t('chat.thinkingDone')}</summary>
              <ThinkingText text={item.content} />
            </details>
          );
        if (item.type === 'tool') {
          const call = calls.get(item.toolCallId);
          if (!call) return null;
          return <ToolRow key={item.id} call={call} streaming={message.streaming} statusText={message.status} now={now} />;
        }
        return (
          <div key={item.id} className="chat-text">
            <Markdown text={item.content} />
            {!message.streaming && <CopyButton text={item.content} />}
          </div>
        );
      })}
      {message.timeline.length === 0 && message.content && (
        <div className="chat-text">
          <Markdown text={message.content} />
        </div>
      )}
      {message.streaming && <StatusLineView message={message} now={now} />}
      {message.status === 'interrupted' && (
        <div className="chat-status muted chat-interrupted">
          {t('chat.interrupted')}
          {resend && (
            <button className="btn btn-sm" data-testid="chat-resend" disabled={busy} title={busy ? t('chat.resendBusy') : undefined} onClick={() => onResend(resend)}>
              {t('chat.resend')}
            </button>
          )}
        </div>
      )}
      {message.status === 'error' && <div className="chat-status chat-status-error">{t('chat.failed')}</div>}
    </div>
  );
});

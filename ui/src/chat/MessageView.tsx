import { memo, useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useChatToast } from '../app/services';
import { Icon } from '../frame/icons';
import { errorText, openWithSystem } from '../native/bridge';
import { chipLabel } from './attachments';
import { chatApi } from './chatApi';
import type { AttachmentView, ChatMessage } from './chatModel';
import { externalHref, renderMarkdown } from './markdown';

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
              <div className="chat-thinking-text">{item.content}</div>
            </details>
          );
        if (item.type === 'tool') {
          const call = calls.get(item.toolCallId);
          if (!call) return null;
          const seconds = call.endTime ? ((call.endTime - call.startTime) / 1000).toFixed(1) + 's' : '';
          return (
            <details key={item.id} className={`chat-tool-call chat-tool-${call.status}`} data-testid="chat-tool-call">
              <summary>
                <span className="chat-tool-name">{call.tool}</span>
                <span className="chat-tool-action muted">{call.action}</span>
                <span className="chat-tool-state">{t(`chat.tool.${call.status}`)}</span>
                {seconds && <span className="muted">{seconds}</span>}
              </summary>
              {call.output && <pre className="chat-tool-output">{call.output}</pre>}
            </details>
          );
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
      {message.streaming && <div className="chat-status muted">{message.status ?? t('chat.thinking')}</div>}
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

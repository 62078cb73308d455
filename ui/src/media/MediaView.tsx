import './media.css';
import { useTranslation } from 'react-i18next';
import { MediaHome } from './MediaHome';
import { TextToSpeech } from './TextToSpeech';

/** The Media Tools content pane: the home page, or the tab opened for a tool or a record. */
export function MediaView({
  itemId,
  onOpenTool,
  onOpenRecord,
  onHome,
}: {
  itemId: string | null;
  onOpenTool: (toolId: string) => void;
  onOpenRecord: (recordId: string) => void;
  onHome: () => void;
}) {
  const { t } = useTranslation();
  if (itemId === 'media-text-to-speech') return <TextToSpeech onBack={onHome} onOpenRecord={onOpenRecord} />;
  if (itemId && (itemId.startsWith('media-') || itemId.startsWith('animation-v2:')) && itemId !== 'media-home')
    return (
      <div className="media-tool">
        <button type="button" className="link-btn" onClick={onHome}>
          ← {t('media.back')}
        </button>
        <div className="empty-state">
          <div className="empty-title">{t('media.pendingTool')}</div>
        </div>
      </div>
    );
  return <MediaHome onOpenTool={onOpenTool} />;
}

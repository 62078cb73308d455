import { useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { Voice } from './mediaService';

export interface VoicePickerProps {
  voices: Voice[];
  value: string;
  onChange: (value: string) => void;
  disabled?: boolean;
  loading?: boolean;
  error?: string | null;
  onRetry?: () => void;
}

const isFemale = (v: Voice) => v.gender === 'female' || v.gender === '女';
const isMale = (v: Voice) => v.gender === 'male' || v.gender === '男';

/** A voice field that opens a dialog with language tabs, a search box and female/male groups. */
export function VoicePicker({ voices, value, onChange, disabled, loading, error, onRetry }: VoicePickerProps) {
  const { t } = useTranslation();
  const chosen = voices.find((v) => v.value === value);
  const [open, setOpen] = useState(false);
  const [lang, setLang] = useState<'zh' | 'en'>('zh');
  const [search, setSearch] = useState('');
  const [playing, setPlaying] = useState<string | null>(null);
  const audio = useRef<HTMLAudioElement | null>(null);
  const stop = () => {
    audio.current?.pause();
    audio.current = null;
    setPlaying(null);
  };
  useEffect(() => stop, []);
  const openDialog = () => {
    setLang(chosen?.language === 'en' ? 'en' : 'zh');
    setSearch('');
    setOpen(true);
  };
  const close = () => {
    stop();
    setOpen(false);
  };
  const shown = useMemo(
    () => voices.filter((v) => (v.language === 'en' ? 'en' : 'zh') === lang && v.label.toLowerCase().includes(search.toLowerCase())),
    [voices, lang, search],
  );
  const preview = (v: Voice) => {
    const same = playing === v.value;
    stop();
    if (same || !v.trialUrl) return;
    const player = new Audio(v.trialUrl);
    audio.current = player;
    setPlaying(v.value);
    player.onended = player.onerror = () => setPlaying(null);
    void player.play().catch(() => setPlaying(null));
  };
  const fieldText = loading ? t('media.voice.loading') : chosen?.label ?? (value || t('media.voice.placeholder'));
  return (
    <div className="voice-picker">
      <button type="button" className="btn voice-field" data-testid="voice-field" disabled={disabled || loading} onClick={openDialog}>
        {fieldText}
      </button>
      {!loading && (error || voices.length === 0) && (
        <div className="voice-error">
          <span>{error ? t('media.voice.loadFailed', { error }) : t('media.voice.empty')}</span>
          {onRetry && (
            <button type="button" className="link-btn" onClick={onRetry}>
              {t('media.voice.retry')}
            </button>
          )}
        </div>
      )}
      {open && (
        <div className="modal-backdrop" role="presentation" onClick={close}>
          <div className="modal voice-dialog" role="dialog" aria-label={t('media.voice.dialogTitle')} onClick={(e) => e.stopPropagation()}>
            <div className="modal-title">{t('media.voice.dialogTitle')}</div>
            <div className="voice-tabs" role="tablist">
              {(['zh', 'en'] as const).map((l) => (
                <button
                  key={l}
                  type="button"
                  role="tab"
                  aria-selected={lang === l}
                  className={lang === l ? 'active' : ''}
                  onClick={() => {
                    setLang(l);
                    setSearch('');
                  }}
                >
                  {t('media.voice.tab', {
                    lang: t(l === 'zh' ? 'media.voice.chinese' : 'media.voice.english'),
                    count: voices.filter((v) => (v.language === 'en' ? 'en' : 'zh') === l).length,
                  })}
                </button>
              ))}
            </div>
            <input className="input voice-search" placeholder={t('media.voice.search')} value={search} onChange={(e) => setSearch(e.target.value)} />
            {shown.length === 0 && <div className="muted">{t('media.voice.noMatch')}</div>}
            {(
              [
                ['female', shown.filter(isFemale)],
                ['male', shown.filter(isMale)],
                ['other', shown.filter((v) => !isFemale(v) && !isMale(v))],
              ] as const
            ).map(([group, list]) =>
              list.length === 0 ? null : (
                <div key={group} className="voice-group">
                  <div className="voice-group-title">{t('media.voice.group', { title: t(`media.voice.${group}`), count: list.length })}</div>
                  {list.map((v) => (
                    <div key={v.value} className={`voice-row ${v.value === value ? 'selected' : ''}`}>
                      <button type="button" className="btn btn-sm btn-ghost voice-play" disabled={!v.trialUrl} onClick={() => preview(v)}>
                        {playing === v.value ? t('media.voice.stopPreview') : t('media.voice.preview')}
                      </button>
                      <button
                        type="button"
                        className="btn btn-ghost voice-choose"
                        onClick={() => {
                          onChange(v.value);
                          close();
                        }}
                      >
                        {v.label}
                      </button>
                    </div>
                  ))}
                </div>
              ),
            )}
          </div>
        </div>
      )}
    </div>
  );
}

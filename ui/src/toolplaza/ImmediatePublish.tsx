import { useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { emit, openDialog } from '../native/bridge';
import { localFileUrl } from '../features/workspace/workspaceModel';
import { MediaThumb } from './MediaThumb';
import { managedAccounts, plazaApi } from './toolPlazaApi';
import {
  PLATFORMS,
  SHORT_CODE,
  coverAllowed,
  coverRatioOff,
  fileName,
  isImage,
  isVideo,
  issuesOf,
  platformName,
  publishInstruction,
  type FileIssues,
  type PlatformKey,
  type PlazaAccount,
} from './toolPlazaModel';

const DRAFT_KEY = 'immediate_publish_draft';
interface Draft {
  content: string;
  mediaFiles: string[];
  selectedPlatforms: PlatformKey[];
  selectedAccountIds: Partial<Record<PlatformKey, string[]>>;
  coverPath: string | null;
  timestamp: number;
}

function readDraft(): Draft | null {
  try {
    const text = sessionStorage.getItem(DRAFT_KEY);
    return text ? (JSON.parse(text) as Draft) : null;
  } catch {
    return null;
  }
}

/** The immediate-publishing form: content, media, platforms and accounts, checked against the platforms' limits, handed to the AI chat. */
export function ImmediatePublish({
  onBack,
  onAccounts,
  onDone,
  presetText,
  fixedMedia,
}: {
  onBack: () => void;
  onAccounts: () => void;
  onDone: () => void;
  presetText?: string;
  fixedMedia?: string[];
}) {
  const { t, i18n } = useTranslation();
  const draft = presetText === undefined ? readDraft() : null;
  const [content, setContent] = useState(presetText ?? draft?.content ?? '');
  const [media, setMedia] = useState<string[]>(fixedMedia ?? draft?.mediaFiles ?? []);
  const [platforms, setPlatforms] = useState<PlatformKey[]>(draft?.selectedPlatforms ?? []);
  const [selected, setSelected] = useState<Partial<Record<PlatformKey, string[]>>>(draft?.selectedAccountIds ?? {});
  const [cover, setCover] = useState<string | null>(draft?.coverPath ?? null);
  const [coverSize, setCoverSize] = useState<{ w: number; h: number } | null>(null);
  const [accounts, setAccounts] = useState<Partial<Record<PlatformKey, PlazaAccount[]>>>({});
  const [issues, setIssues] = useState<FileIssues>({ errors: {}, warnings: {}, setErrors: [] });
  const [checking, setChecking] = useState(false);
  const [pathInput, setPathInput] = useState('');
  const checkSeq = useRef(0);
  const firstRender = useRef(true);

  // The draft: saved 500 ms after each change, removed when the form is empty.
  useEffect(() => {
    if (presetText !== undefined) return;
    if (firstRender.current) {
      firstRender.current = false;
      return;
    }
    const timer = window.setTimeout(() => {
      if (!content && !media.length && !platforms.length && !cover) sessionStorage.removeItem(DRAFT_KEY);
      else
        sessionStorage.setItem(
          DRAFT_KEY,
          JSON.stringify({ content, mediaFiles: media, selectedPlatforms: platforms, selectedAccountIds: selected, coverPath: cover, timestamp: Date.now() }),
        );
    }, 500);
    return () => window.clearTimeout(timer);
  }, [content, media, platforms, selected, cover, presetText]);

  // Accounts of each chosen platform: managed and online.
  useEffect(() => {
    for (const p of platforms)
      if (!accounts[p])
        void managedAccounts(p).then((list) => setAccounts((prev) => ({ ...prev, [p]: list.filter((a) => a.online && a.source === 'bridge') })));
  }, [platforms, accounts]);

  // The limit check: videos then images, the platforms' short codes; a late answer is dropped.
  useEffect(() => {
    const videos = media.filter(isVideo);
    const images = media.filter(isImage);
    if (!platforms.length || !(videos.length + images.length)) {
      setIssues({ errors: {}, warnings: {}, setErrors: [] });
      return;
    }
    const seq = ++checkSeq.current;
    setChecking(true);
    plazaApi
      .checkMediaLimits([...videos, ...images], platforms.map((p) => SHORT_CODE[p]))
      .then(
        (report) => seq === checkSeq.current && setIssues(issuesOf(report)),
        (error) => {
          console.warn('check_media_limits failed', error);
          if (seq === checkSeq.current) setIssues({ errors: {}, warnings: {}, setErrors: [] });
        },
      )
      .finally(() => seq === checkSeq.current && setChecking(false));
  }, [media, platforms]);

  const allowCover = coverAllowed(media, platforms);
  useEffect(() => {
    if (!allowCover && cover) setCover(null);
  }, [allowCover, cover]);

  const addFiles = (paths: string[]) => setMedia((prev) => [...prev, ...paths.filter((p) => p.trim())]);
  const pickFiles = async () => {
    const picked = await openDialog({
      multiple: true,
      filters: [{ name: t('plaza.publish.filterMedia'), extensions: ['jpg', 'jpeg', 'png', 'gif', 'webp', 'mp4', 'mov', 'avi', 'mkv', 'webm'] }],
    }).catch(() => null);
    if (picked) addFiles(Array.isArray(picked) ? picked : [picked]);
  };
  const pickCover = async () => {
    const picked = await openDialog({ multiple: false, filters: [{ name: t('plaza.publish.coverFilter'), extensions: ['jpg', 'jpeg', 'png', 'webp'] }] }).catch(() => null);
    if (typeof picked === 'string') setCover(picked);
  };
  const togglePlatform = (p: PlatformKey) => {
    if (platforms.includes(p)) {
      setPlatforms(platforms.filter((x) => x !== p));
      const { [p]: _dropped, ...rest } = selected;
      setSelected(rest);
    } else setPlatforms([...platforms, p]);
  };
  const toggleAccount = (p: PlatformKey, id: string) => {
    const current = selected[p] ?? [];
    setSelected({ ...selected, [p]: current.includes(id) ? current.filter((x) => x !== id) : [...current, id] });
  };

  const hasErrors = Object.keys(issues.errors).length > 0 || issues.setErrors.length > 0;
  const canSubmit =
    (content.trim().length > 0 || media.length > 0) &&
    platforms.length > 0 &&
    platforms.every((p) => (selected[p] ?? []).length > 0) &&
    !hasErrors &&
    !checking;
  const submit = async () => {
    const targets = platforms.map((p) => ({ platform: p, accountIds: selected[p] ?? [] }));
    const instruction = publishInstruction(
      { content, mediaFiles: media, selectedPlatforms: platforms, targets, coverPath: allowCover ? cover : null },
      i18n.language,
    );
    sessionStorage.removeItem(DRAFT_KEY);
    await emit('rudevezivi-open-ai-panel', {}).catch(() => {});
    await emit('rudevezivi-ai-publish-request', { instruction, title: i18n.language.startsWith('zh') ? '发布内容' : 'Publish content' }).catch(() => {});
    window.dispatchEvent(new CustomEvent('rudevezivi-ai-publish-request', { detail: { instruction } }));
    onDone();
  };

  const errorFiles = useMemo(() => Object.entries(issues.errors), [issues]);
  const warningFiles = useMemo(() => Object.entries(issues.warnings), [issues]);
  return (
    <div className="plaza-page plaza-form" data-testid="immediate-publish">
      <button type="button" className="link-btn" onClick={onBack}>
        {t('plaza.publish.back')}
      </button>
      <h2>{t('plaza.publish.title')}</h2>
      <label className="plaza-label">
        {t('plaza.publish.content')} <span className="muted">{media.length ? t('plaza.publish.optionalWithMedia') : '*'}</span>
      </label>
      <div className="muted plaza-hint">{t('plaza.publish.hint')}</div>
      <textarea
        data-testid="publish-content"
        rows={Math.min(15, Math.max(2, content.split('\n').length))}
        value={content}
        placeholder={media.length ? t('plaza.publish.placeholderMedia') : t('plaza.publish.placeholder')}
        onChange={(e) => setContent(e.target.value)}
      />
      <label className="plaza-label">{t('plaza.publish.media')}</label>
      <ul className="plaza-media">
        {media.map((path, index) => (
          <li key={`${path}-${index}`} className={issues.errors[path] ? 'has-error' : issues.warnings[path] ? 'has-warning' : ''}>
            <MediaThumb path={path} />
            <span className="plaza-media-index">{index + 1}</span>
            <span className="plaza-media-name" title={[...(issues.errors[path] ?? []), ...(issues.warnings[path] ?? [])].join('\n')}>
              {fileName(path)}
            </span>
            {issues.errors[path] && <span className="plaza-mark danger">!</span>}
            {!issues.errors[path] && issues.warnings[path] && <span className="plaza-mark warning">!</span>}
            {!fixedMedia && (
              <button type="button" className="icon-btn" aria-label={t('plaza.publish.remove')} onClick={() => setMedia(media.filter((_, i) => i !== index))}>
                ×
              </button>
            )}
          </li>
        ))}
      </ul>
      {!fixedMedia && (
        <div className="plaza-row">
          <button type="button" className="btn" onClick={() => void pickFiles()}>
            {media.length ? t('plaza.publish.addMore') : t('plaza.publish.selectFile')}
          </button>
          <input
            data-testid="media-path-input"
            className="plaza-path-input"
            value={pathInput}
            placeholder={t('plaza.publish.upload')}
            onChange={(e) => setPathInput(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && pathInput.trim()) {
                addFiles([pathInput.trim()]);
                setPathInput('');
              }
            }}
          />
        </div>
      )}
      <label className="plaza-label">{t('plaza.publish.platforms')}</label>
      <div className="plaza-platforms">
        {PLATFORMS.map((p) => (
          <button key={p} type="button" data-platform={p} className={`chip ${platforms.includes(p) ? 'active' : ''}`} aria-pressed={platforms.includes(p)} onClick={() => togglePlatform(p)}>
            {platformName(p, i18n.language)}
          </button>
        ))}
      </div>
      {platforms.map((p) => {
        const list = accounts[p] ?? [];
        const chosen = selected[p] ?? [];
        return (
          <div key={p} className="plaza-accounts" data-accounts={p}>
            <div className="plaza-accounts-head">
              <span>{t('plaza.publish.accountHeading', { platform: platformName(p, i18n.language) })}</span>
              <span className="muted">{t('plaza.publish.selected', { selected: chosen.length, total: list.length })}</span>
            </div>
            {list.length === 0 ? (
              <div className="muted">
                {t('plaza.publish.noAccounts', { platform: platformName(p, i18n.language) })}{' '}
                <button type="button" className="link-btn" onClick={onAccounts}>
                  {t('plaza.publish.manage')}
                </button>
              </div>
            ) : (
              list.map((a) => (
                <label key={a.id} className="plaza-account">
                  <input type="checkbox" checked={chosen.includes(a.id)} onChange={() => toggleAccount(p, a.id)} />
                  {a.avatarUrl && <img src={a.avatarUrl} alt="" />}
                  <span>{a.name}</span>
                  {a.screenName && <span className="muted">@{a.screenName}</span>}
                  <span className="plaza-badge tone-success">{t('plaza.publish.online')}</span>
                </label>
              ))
            )}
          </div>
        );
      })}
      {allowCover && (
        <div className="plaza-cover">
          <label className="plaza-label">{t('plaza.publish.cover')}</label>
          {cover ? (
            <>
              <div className="muted">{t('plaza.publish.coverApplies')}</div>
              <div className="plaza-row">
                <span>{fileName(cover)}</span>
                <button type="button" className="btn" onClick={() => void pickCover()}>
                  {t('plaza.publish.coverChange')}
                </button>
                <button type="button" className="btn" onClick={() => setCover(null)}>
                  {t('plaza.publish.coverRemove')}
                </button>
              </div>
              <img hidden alt="" src={localFileUrl(cover)} onLoad={(e) => setCoverSize({ w: e.currentTarget.naturalWidth, h: e.currentTarget.naturalHeight })} />
              {coverSize && coverRatioOff(coverSize.w, coverSize.h) && <div className="plaza-warning">{t('plaza.publish.coverRatio')}</div>}
            </>
          ) : (
            <>
              <div className="muted">{t('plaza.publish.coverDefault')}</div>
              <button type="button" className="btn" onClick={() => void pickCover()}>
                {t('plaza.publish.coverUpload')}
              </button>
            </>
          )}
        </div>
      )}
      {hasErrors && (
        <div className="plaza-issues danger" data-testid="limit-errors">
          <div className="plaza-issues-title">{t('plaza.publish.errorsTitle')}</div>
          {errorFiles.map(([path, lines]) => (
            <div key={path}>
              <strong>{fileName(path)}</strong>
              {lines.map((l) => (
                <div key={l}>{l}</div>
              ))}
            </div>
          ))}
          {issues.setErrors.map((l) => (
            <div key={l}>{l}</div>
          ))}
          <div className="muted">{t('plaza.publish.errorsHint')}</div>
        </div>
      )}
      {warningFiles.length > 0 && (
        <div className="plaza-issues warning" data-testid="limit-warnings">
          <div className="plaza-issues-title">{t('plaza.publish.warningsTitle')}</div>
          {warningFiles.map(([path, lines]) => (
            <div key={path}>
              <strong>{fileName(path)}</strong>
              {lines.map((l) => (
                <div key={l}>{l}</div>
              ))}
            </div>
          ))}
        </div>
      )}
      <div className="plaza-actions">
        <button type="button" className="btn primary" data-testid="publish-submit" disabled={!canSubmit} onClick={() => void submit()}>
          {checking ? t('plaza.publish.checking') : t('plaza.publish.submit')}
        </button>
      </div>
      <div className="muted plaza-hint">{hasErrors ? t('plaza.publish.errorsHint') : t('plaza.publish.submitHint')}</div>
    </div>
  );
}

import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useToast } from '../app/services';
import { errorText } from '../native/bridge';
import { ListenerManager } from '../native/events';
import { managedAccounts, plazaApi, type CommentCounts, type CommentReplyConfig, type PostSyncExecution, type PostSyncInstance, type SyncedComment, type SyncedPost } from './toolPlazaApi';
import { CYCLE_MAX, CYCLE_MINUTES, POSTS_PER_FETCH, mediaKind, pagerItems, platformFromStorage, platformName, smallInterval, splitContent, stopReasonOf } from './toolPlazaModel';
import { PostSyncForm } from './PostSyncForm';

const POSTS_PER_PAGE = 10;
const COMMENTS_PER_PAGE = 50;

function when(text: string | null | undefined): string {
  if (!text) return '—';
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

/** One post-sync instance: its header and actions, its details, its synced posts and its comments. */
export function PostSyncDetail({ instanceId, onChanged, onDeleted, onAccounts }: { instanceId: string; onChanged: () => void; onDeleted: () => void; onAccounts: () => void }) {
  const { t, i18n } = useTranslation();
  const toast = useToast();
  const [instance, setInstance] = useState<PostSyncInstance | null | undefined>(undefined);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [reply, setReply] = useState<CommentReplyConfig | null>(null);
  const [tab, setTab] = useState<'details' | 'posts' | 'comments'>('details');
  const [editing, setEditing] = useState(false);
  const [busy, setBusy] = useState(false);
  const [eventBusy, setEventBusy] = useState(false);
  const [latest, setLatest] = useState<PostSyncExecution | null>(null);
  const [postsVersion, setPostsVersion] = useState(0);
  const [menuOpen, setMenuOpen] = useState(false);
  const [accountLabel, setAccountLabel] = useState<string | null>(null);

  const reload = useCallback(
    async (silent: boolean) => {
      try {
        const row = await plazaApi.instance(instanceId);
        setInstance(row);
        setLoadError(null);
      } catch (e) {
        if (!silent) setLoadError(errorText(e) || t('plaza.detail.loadFailed'));
      }
      setReply(await plazaApi.replyConfig(instanceId).catch(() => null));
    },
    [instanceId, t],
  );
  useEffect(() => {
    void reload(false);
    const listeners = new ListenerManager();
    void listeners.add<{ instanceId: string; status: string }>('post-sync-status', (payload) => {
      if (payload?.instanceId !== instanceId) return;
      if (payload.status === 'running') setEventBusy(true);
      else {
        setEventBusy(false);
        void reload(true);
        setPostsVersion((v) => v + 1);
      }
    });
    return () => listeners.dispose();
  }, [instanceId, reload]);

  useEffect(() => {
    const platform = instance ? platformFromStorage(instance.platform) : null;
    if (!instance?.accountId || !platform) return setAccountLabel(null);
    void managedAccounts(platform, platform === 'twitter').then((list) => {
      const found = list.find((a) => a.id === instance.accountId);
      const at = platform === 'twitter' || platform === 'instagram' ? '@' : '';
      setAccountLabel(found?.screenName ? `${at}${found.screenName}` : instance.accountId);
    });
  }, [instance]);

  const running = busy || eventBusy;
  const act = async (fn: () => Promise<unknown>, ok: string, failed: string) => {
    setMenuOpen(false);
    setBusy(true);
    try {
      await fn();
      toast.success(ok);
      await reload(true);
      onChanged();
    } catch (e) {
      toast.error(errorText(e) || failed);
    } finally {
      setBusy(false);
    }
  };
  const runNow = async () => {
    setBusy(true);
    try {
      const run = await plazaApi.runNow(instanceId);
      setLatest(run);
      const reason = stopReasonOf(run.rawOutput);
      if (run.status === 'success')
        toast.success(
          t('plaza.detail.syncDone', { fetched: run.postsFetched, created: run.postsNew, updated: run.postsUpdated }) +
            (reason ? t('plaza.detail.stopReason', { reason }) : ''),
        );
      else if (run.status === 'partial')
        toast.warning(t('plaza.detail.partial', { fetched: run.postsFetched, error: run.errorMessage || t('plaza.detail.partialError') }));
      else toast.error(t('plaza.detail.syncFailed', { error: run.errorMessage || t('plaza.detail.unknownError') }));
      await reload(true);
      setPostsVersion((v) => v + 1);
    } catch (e) {
      toast.error(errorText(e) || t('plaza.detail.triggerFailed'));
    } finally {
      setBusy(false);
    }
  };
  const remove = async () => {
    setMenuOpen(false);
    const answer = await toast.confirm({
      title: t('plaza.detail.confirmTitle'),
      message: t('plaza.detail.confirmMessage', { name: instance?.name ?? '' }),
      confirmText: t('plaza.detail.confirmDelete'),
      cancelText: t('plaza.sync.cancel'),
      danger: true,
    });
    if (!(typeof answer === 'boolean' ? answer : answer.confirmed)) return;
    try {
      await plazaApi.remove(instanceId);
      toast.success(t('plaza.detail.deleted'));
      onChanged();
      onDeleted();
    } catch (e) {
      toast.error(errorText(e) || t('plaza.detail.deleteFailed'));
    }
  };

  if (instance === undefined && !loadError) return <div className="plaza-page muted">{t('plaza.detail.loading')}</div>;
  if (loadError) return <div className="plaza-page plaza-error">{loadError}</div>;
  if (!instance) return <div className="plaza-page">{t('plaza.detail.missing')}</div>;
  if (editing)
    return (
      <PostSyncForm
        instanceId={instanceId}
        onAccounts={onAccounts}
        onCancel={() => setEditing(false)}
        onSaved={() => {
          setEditing(false);
          void reload(true);
          onChanged();
        }}
      />
    );
  const platform = platformFromStorage(instance.platform);
  const shownTab = tab === 'comments' && !reply ? 'details' : tab;
  const paused = instance.status === 'paused' || !instance.enabled;
  return (
    <div className="plaza-page" data-testid="post-sync-detail">
      <div className="plaza-head">
        <div>
          <h2>{instance.name}</h2>
          <div className="muted" data-testid="detail-status">
            {platform ? platformName(platform, i18n.language) : instance.platform} · {t(`plaza.detail.status.${instance.status}`)} ·{' '}
            {instance.enabled ? t('plaza.detail.enabled') : t('plaza.detail.disabled')}
          </div>
        </div>
        <div className="plaza-row">
          <button type="button" className="btn primary" data-testid="run-now" disabled={running} onClick={() => void runNow()}>
            {running ? t('plaza.detail.syncing') : t('plaza.detail.runNow')}
          </button>
          <div className="plaza-menu">
            <button type="button" className="btn" disabled={running} aria-label={t('plaza.detail.more')} onClick={() => setMenuOpen(!menuOpen)}>
              ⋯
            </button>
            {menuOpen && (
              <div className="plaza-menu-list" role="menu">
                <button type="button" role="menuitem" onClick={() => (setMenuOpen(false), setEditing(true))}>
                  {t('plaza.detail.edit')}
                </button>
                {paused ? (
                  <button type="button" role="menuitem" onClick={() => void act(() => plazaApi.resume(instanceId), t('plaza.detail.resumed'), t('plaza.detail.actionFailed'))}>
                    {t('plaza.detail.resume')}
                  </button>
                ) : (
                  <button type="button" role="menuitem" onClick={() => void act(() => plazaApi.pause(instanceId), t('plaza.detail.paused'), t('plaza.detail.actionFailed'))}>
                    {t('plaza.detail.pause')}
                  </button>
                )}
                <button type="button" role="menuitem" className="danger" onClick={() => void remove()}>
                  {t('plaza.detail.delete')}
                </button>
              </div>
            )}
          </div>
        </div>
      </div>
      <div className="plaza-tabs" role="tablist">
        {(['details', 'posts', ...(reply ? ['comments'] : [])] as const).map((key) => (
          <button key={key} type="button" role="tab" aria-selected={shownTab === key} className={`chip ${shownTab === key ? 'active' : ''}`} onClick={() => setTab(key as typeof tab)}>
            {t(`plaza.detail.tabs.${key}`)}
          </button>
        ))}
      </div>
      {shownTab === 'details' && (
        <div className="plaza-sections">
          <section>
            <h3>{t('plaza.detail.basic')}</h3>
            <dl className="plaza-fields">
              <dt>{t('plaza.detail.instanceName')}</dt>
              <dd>{instance.name}</dd>
              <dt>{t('plaza.detail.syncPlatform')}</dt>
              <dd>{platform ? platformName(platform, i18n.language) : instance.platform}</dd>
              <dt>{t('plaza.detail.linkedAccount')}</dt>
              <dd>{instance.accountId ? accountLabel ?? instance.accountId : '—'}</dd>
            </dl>
          </section>
          <section>
            <h3>{t('plaza.detail.strategy')}</h3>
            <dl className="plaza-fields" data-testid="sync-strategy">
              <dt>{t('plaza.detail.syncRange')}</dt>
              <dd>{instance.syncRangeDays === -1 ? t('plaza.detail.allPosts') : t('plaza.detail.lastDays', { days: instance.syncRangeDays })}</dd>
              <dt>{t('plaza.detail.cycleMax')}</dt>
              <dd>{t('plaza.sync.perCycle', { count: CYCLE_MAX })}</dd>
              <dt>{t('plaza.detail.cycleInterval')}</dt>
              <dd>{t('plaza.sync.everyFixed', { minutes: CYCLE_MINUTES })}</dd>
              <dt>{t('plaza.detail.perFetch')}</dt>
              <dd>{t('plaza.sync.perFetch', { count: POSTS_PER_FETCH[instance.platform] ?? 10 })}</dd>
              <dt>{t('plaza.detail.smallInterval')}</dt>
              <dd>{t('plaza.sync.batched', { minutes: smallInterval(instance.platform) })}</dd>
            </dl>
          </section>
          <section>
            <h3>
              {t('plaza.detail.autoReply')}{' '}
              {reply && <span className={`plaza-badge tone-${reply.enabled ? 'success' : 'warning'}`}>{reply.enabled ? t('plaza.detail.running') : t('plaza.detail.replyPausedBadge')}</span>}
            </h3>
            {!reply ? (
              <div className="muted">{t('plaza.detail.autoReplyMissing')}</div>
            ) : (
              <>
                <div>{t('plaza.detail.perRoundLimit', { count: 10 })}</div>
                <div className="plaza-label">{t('plaza.detail.requirement')}</div>
                <div className="plaza-pre">{reply.aiReplyRequirement || t('plaza.detail.requirementEmpty')}</div>
                <div className="muted">{t('plaza.detail.requirementHint')}</div>
                <div className="plaza-row">
                  <button type="button" className="btn" onClick={() => setTab('comments')}>
                    {t('plaza.detail.viewComments')}
                  </button>
                  {reply.enabled ? (
                    <button type="button" className="btn" onClick={() => void act(() => plazaApi.pauseReply(instanceId), t('plaza.detail.replyPaused'), t('plaza.detail.pauseReplyFailed'))}>
                      {t('plaza.detail.pauseReply')}
                    </button>
                  ) : (
                    <button type="button" className="btn" onClick={() => void act(() => plazaApi.resumeReply(instanceId), t('plaza.detail.replyResumed'), t('plaza.detail.resumeReplyFailed'))}>
                      {t('plaza.detail.resumeReply')}
                    </button>
                  )}
                </div>
              </>
            )}
          </section>
          <section>
            <h3>{t('plaza.detail.runtime')}</h3>
            <dl className="plaza-fields" data-testid="runtime-status">
              <dt>{t('plaza.detail.lastSync')}</dt>
              <dd>{instance.lastSyncAt ? when(instance.lastSyncAt) : t('plaza.detail.notRun')}</dd>
              <dt>{t('plaza.detail.nextSync')}</dt>
              <dd>{when(instance.nextSyncAt)}</dd>
              <dt>{t('plaza.detail.cycleProgress')}</dt>
              <dd>{t('plaza.detail.progressValue', { done: instance.syncFetchedCount, total: CYCLE_MAX })}</dd>
              {instance.syncLastPostPublishedAt && (
                <>
                  <dt>{t('plaza.detail.latestPost')}</dt>
                  <dd>{when(instance.syncLastPostPublishedAt)}</dd>
                </>
              )}
              <dt>{t('plaza.detail.totalSyncs')}</dt>
              <dd>{instance.totalSyncCount}</dd>
              <dt>{t('plaza.detail.totalPosts')}</dt>
              <dd>{instance.totalPostsFetched}</dd>
              {instance.lastExecutionStatus && (
                <>
                  <dt>{t('plaza.detail.lastStatus')}</dt>
                  <dd>{instance.lastExecutionStatus}</dd>
                </>
              )}
            </dl>
          </section>
          {latest && (
            <section>
              <h3>{t('plaza.detail.latestExecution')}</h3>
              <dl className="plaza-fields" data-testid="latest-execution">
                <dt>{t('plaza.detail.executionId')}</dt>
                <dd>{latest.id}</dd>
                <dt>{t('plaza.detail.execStatus')}</dt>
                <dd>{latest.status}</dd>
                <dt>{t('plaza.detail.startedAt')}</dt>
                <dd>{when(latest.startedAt)}</dd>
                {latest.endedAt && (
                  <>
                    <dt>{t('plaza.detail.endedAt')}</dt>
                    <dd>{when(latest.endedAt)}</dd>
                  </>
                )}
                <dt>{t('plaza.detail.postsFetched')}</dt>
                <dd>{latest.postsFetched}</dd>
                <dt>{t('plaza.detail.newUpdated')}</dt>
                <dd>
                  {latest.postsNew} / {latest.postsUpdated}
                </dd>
                {latest.errorMessage && (
                  <>
                    <dt>{t('plaza.detail.errorMessage')}</dt>
                    <dd>{latest.errorMessage}</dd>
                  </>
                )}
              </dl>
            </section>
          )}
          <section>
            <h3>{t('plaza.detail.metadata')}</h3>
            <dl className="plaza-fields">
              <dt>{t('plaza.detail.createdAt')}</dt>
              <dd>{when(instance.createdAt)}</dd>
              <dt>{t('plaza.detail.updatedAt')}</dt>
              <dd>{when(instance.updatedAt)}</dd>
              <dt>{t('plaza.detail.instanceId')}</dt>
              <dd>{instance.id}</dd>
            </dl>
          </section>
        </div>
      )}
      {shownTab === 'posts' && <SyncedPosts instanceId={instanceId} platform={instance.platform} version={postsVersion} />}
      {shownTab === 'comments' && <Comments instanceId={instanceId} onRefresh={() => void reload(true)} />}
    </div>
  );
}

function SyncedPosts({ instanceId, platform, version }: { instanceId: string; platform: string; version: number }) {
  const { t } = useTranslation();
  const [page, setPage] = useState(0);
  const [posts, setPosts] = useState<SyncedPost[] | null>(null);
  const [count, setCount] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const top = useRef<HTMLDivElement>(null);
  useEffect(() => {
    let live = true;
    setPosts(null);
    Promise.all([plazaApi.posts(instanceId, POSTS_PER_PAGE, page * POSTS_PER_PAGE), plazaApi.postsCount(instanceId)]).then(
      ([rows, total]) => {
        if (!live) return;
        setPosts(rows);
        setCount(total);
        setError(null);
      },
      (e) => live && (setError(errorText(e) || t('plaza.posts.failed')), setPosts([])),
    );
    return () => {
      live = false;
    };
  }, [instanceId, page, version, t]);
  const pages = Math.max(1, Math.ceil(count / POSTS_PER_PAGE));
  const go = (p: number) => {
    setPage(p);
    top.current?.scrollIntoView({ block: 'start' });
  };
  if (posts === null) return <div className="muted">{t('plaza.posts.loading')}</div>;
  if (error) return <div className="plaza-error">{error}</div>;
  if (!posts.length)
    return (
      <div className="plaza-empty">
        <div>{t('plaza.posts.empty')}</div>
        <div className="muted">{t('plaza.posts.emptyHint')}</div>
      </div>
    );
  return (
    <div ref={top} data-testid="synced-posts">
      <div className="muted">
        {t('plaza.posts.total', { total: count })} · {t('plaza.posts.latest', { time: when(posts[0]?.postedAt) })}
      </div>
      {posts.map((p) => (
        <PostCard key={p.id} post={p} platform={platform} />
      ))}
      {pages > 1 && (
        <div className="plaza-pager" data-testid="pager">
          <span className="muted">{t('plaza.posts.page', { current: page + 1, total: pages })}</span>
          <button type="button" className="btn" disabled={page === 0} onClick={() => go(page - 1)}>
            {t('plaza.posts.previous')}
          </button>
          {pagerItems(page + 1, pages).map((item, index) =>
            item === '…' ? (
              <span key={`gap-${index}`}>…</span>
            ) : (
              <button key={item} type="button" className={`chip ${item === page + 1 ? 'active' : ''}`} onClick={() => go(item - 1)}>
                {item}
              </button>
            ),
          )}
          <button type="button" className="btn" disabled={page + 1 >= pages} onClick={() => go(page + 1)}>
            {t('plaza.posts.next')}
          </button>
        </div>
      )}
    </div>
  );
}

function PostCard({ post, platform }: { post: SyncedPost; platform: string }) {
  const { t } = useTranslation();
  const [full, setFull] = useState(false);
  const { title, body } = splitContent(post.content);
  const kind = mediaKind(platform, post.mediaUrls, post.rawData);
  let urls: string[] = [];
  try {
    urls = JSON.parse(post.mediaUrls ?? '[]');
  } catch {
    urls = [];
  }
  let duration: number | null = null;
  if (platform === 'douyin')
    try {
      duration = Number(JSON.parse(post.rawData)?.duration) || null;
    } catch {
      duration = null;
    }
  return (
    <article className="plaza-post" data-post={post.platformPostId}>
      {platform === 'douyin' && urls[0] && (
        <div className="plaza-post-cover">
          <img src={urls[0]} alt="" />
          {urls.length > 1 && <span>{t('plaza.posts.images', { count: urls.length })}</span>}
          {duration && <span>{`${Math.floor(duration / 60000)}:${String(Math.floor((duration % 60000) / 1000)).padStart(2, '0')}`}</span>}
        </div>
      )}
      <div className="plaza-post-body">
        {!title && !body ? (
          <div className="muted">{t('plaza.posts.noText')}</div>
        ) : (
          <>
            {title && <div className="plaza-post-title">{title}</div>}
            {body && (
              <>
                <div className={`plaza-pre ${full ? '' : 'clamped'}`}>{body}</div>
                {body.length > 160 && (
                  <button type="button" className="link-btn" onClick={() => setFull(!full)}>
                    {full ? t('plaza.posts.collapse') : t('plaza.posts.showFull')}
                  </button>
                )}
              </>
            )}
          </>
        )}
        <div className="muted plaza-post-meta">
          {when(post.postedAt)} {kind && <span className="plaza-badge">{t(`plaza.posts.${kind}`)}</span>} · {t('plaza.posts.views')} {post.viewCount} ·{' '}
          {t('plaza.posts.likes')} {post.likeCount} · {t('plaza.posts.comments')} {post.commentCount} · {t('plaza.posts.shares')} {post.shareCount} ·{' '}
          {t('plaza.posts.collects')} {post.collectCount}
        </div>
      </div>
    </article>
  );
}

function Comments({ instanceId, onRefresh }: { instanceId: string; onRefresh: () => void }) {
  const { t } = useTranslation();
  const toast = useToast();
  const [filter, setFilter] = useState<string | null>(null);
  const [rows, setRows] = useState<SyncedComment[] | null>(null);
  const [counts, setCounts] = useState<CommentCounts | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [more, setMore] = useState(false);
  const load = useCallback(
    async (append: boolean, offset: number) => {
      if (!append) setRows(null);
      try {
        const [list, c] = await Promise.all([plazaApi.comments(instanceId, filter, COMMENTS_PER_PAGE, offset), plazaApi.commentCounts(instanceId)]);
        setRows((prev) => (append && prev ? [...prev, ...list] : list));
        setCounts(c);
        setMore(list.length === COMMENTS_PER_PAGE);
        setError(null);
      } catch (e) {
        setError(errorText(e) || t('plaza.comments.failed'));
        setRows([]);
      }
    },
    [instanceId, filter, t],
  );
  useEffect(() => {
    void load(false, 0);
  }, [load]);
  const retry = async () => {
    try {
      await plazaApi.retryFailed(instanceId);
      await load(false, 0);
      onRefresh();
    } catch (e) {
      toast.error(errorText(e) || t('plaza.comments.retryError'));
    }
  };
  if (error)
    return (
      <div className="plaza-error">
        {error}{' '}
        <button type="button" className="btn" onClick={() => void load(false, 0)}>
          {t('plaza.comments.retry')}
        </button>
      </div>
    );
  const filters = ['all', 'pending', 'replied', 'skipped', 'failed'] as const;
  return (
    <div data-testid="comments">
      <div className="plaza-row">
        <span>{t('plaza.comments.count', { count: counts?.all ?? 0 })}</span>
        {!!counts?.failed && (
          <button type="button" className="btn" onClick={() => void retry()}>
            {t('plaza.comments.retryFailed', { count: counts.failed })}
          </button>
        )}
        <button type="button" className="btn" onClick={() => (void load(false, 0), onRefresh())}>
          {t('plaza.comments.refresh')}
        </button>
      </div>
      <div className="plaza-row">
        {filters.map((f) => (
          <button key={f} type="button" className={`chip ${(filter ?? 'all') === f ? 'active' : ''}`} onClick={() => setFilter(f === 'all' ? null : f)}>
            {t(`plaza.comments.filters.${f}`)} ({counts?.[f] ?? 0})
          </button>
        ))}
      </div>
      {rows === null && <div className="muted">{t('plaza.comments.loading')}</div>}
      {rows?.length === 0 && (
        <div className="plaza-empty">
          <div>{filter ? t('plaza.comments.emptyStatus', { status: t(`plaza.comments.filters.${filter}`) }) : t('plaza.comments.empty')}</div>
          <div className="muted">{t('plaza.comments.emptyHint')}</div>
        </div>
      )}
      {rows?.map((c) => (
        <CommentCard key={c.id} comment={c} />
      ))}
      {more && (
        <button type="button" className="btn" onClick={() => void load(true, rows?.length ?? 0)}>
          {t('plaza.comments.loadMore')}
        </button>
      )}
    </div>
  );
}

function CommentCard({ comment }: { comment: SyncedComment }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const known = ['pending', 'replied', 'skipped', 'failed'].includes(comment.status);
  return (
    <article className="plaza-comment">
      <div className="plaza-row">
        <strong>{comment.author || t('plaza.comments.anonymous')}</strong>
        <span className="plaza-badge">{known ? t(`plaza.comments.filters.${comment.status}`) : comment.status}</span>
        <span className="muted">{when(comment.fetchedAt)}</span>
      </div>
      <div className="plaza-pre">{comment.content}</div>
      <div className="muted">{t('plaza.comments.relatedPost', { id: comment.postId })}</div>
      {comment.lastError && (
        <div className="plaza-comment-error" data-testid="comment-error" role="note">
          {t('plaza.comments.lastError', { error: comment.lastError })}
        </div>
      )}
      {comment.aiReplyContent && (
        <>
          <button type="button" className="link-btn" onClick={() => setOpen(!open)}>
            {t('plaza.comments.aiReply')}
          </button>
          {open && (
            <div className="plaza-pre">
              {comment.aiReplyContent}
              <div className="muted">{t('plaza.comments.repliedAt', { time: when(comment.repliedAt) })}</div>
              {comment.aiReplyPlatformId && <div className="muted">{t('plaza.comments.replyId', { id: comment.aiReplyPlatformId })}</div>}
            </div>
          )}
        </>
      )}
    </article>
  );
}

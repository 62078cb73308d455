import { invoke } from '../native/bridge';
import { normalizeAccount, type PlatformKey, type PlazaAccount, type LimitReport } from './toolPlazaModel';

export interface PostSyncInstance {
  id: string;
  name: string;
  toolType: string;
  status: 'idle' | 'running' | 'paused' | 'failed';
  enabled: boolean;
  platform: string;
  accountId: string | null;
  accountSource: string;
  syncRangeDays: number;
  intervalMinutes: number;
  lastSyncAt: string | null;
  nextSyncAt: string | null;
  totalSyncCount: number;
  totalPostsFetched: number;
  lastExecutionStatus: string | null;
  syncFetchedCount: number;
  syncLastPostPublishedAt: string | null;
  createdAt: string;
  updatedAt: string;
}

export interface PostSyncExecution {
  id: string;
  instanceId: string;
  startedAt: string;
  endedAt: string | null;
  status: string;
  postsFetched: number;
  postsNew: number;
  postsUpdated: number;
  errorMessage: string | null;
  rawOutput: string | null;
}

export interface SyncedPost {
  id: string;
  platform: string;
  platformPostId: string;
  content: string | null;
  mediaUrls: string | null;
  postedAt: string | null;
  likeCount: number;
  commentCount: number;
  viewCount: number;
  shareCount: number;
  collectCount: number;
  rawData: string;
}

export interface CommentReplyConfig {
  instanceId: string;
  enabled: boolean;
  aiReplyRequirement: string | null;
}

export interface SyncedComment {
  id: number;
  author: string | null;
  status: string;
  fetchedAt: string;
  content: string;
  postId: string;
  aiReplyContent: string | null;
  repliedAt: string | null;
  aiReplyPlatformId?: string | null;
  lastError?: string | null;
}

export interface CommentCounts {
  all: number;
  pending: number;
  replied: number;
  skipped: number;
  failed: number;
}

export interface PromptTemplate {
  id: string;
  name: string;
  description?: string;
  category?: string;
  accountSelection?: string;
  allowedPlatforms?: string[];
  systemPrompt?: string;
  minIntervalMinutes?: number;
  updatedAt?: string;
  version?: string;
  tags?: string[];
}

export interface TaskSummary {
  id: string;
  name: string;
  type?: string;
  taskType?: string;
  status?: string;
  tags?: string | string[] | null;
  createdAt?: string | number;
  [key: string]: unknown;
}

export interface PostSyncConfig {
  name: string;
  platform: string;
  accountId: string;
  accountSource?: string;
  syncRangeDays: number;
  intervalMinutes: number;
  commentReply?: { enabled: boolean; aiReplyRequirement: string };
}

const req = (request: Record<string, unknown>) => ({ request });

export const plazaApi = {
  instances: () => invoke<PostSyncInstance[]>('get_post_sync_instances'),
  instance: (instanceId: string) => invoke<PostSyncInstance | null>('get_post_sync_instance', req({ instanceId })),
  create: (config: PostSyncConfig) => invoke<PostSyncInstance>('create_post_sync_instance', req({ config })),
  update: (instanceId: string, config: PostSyncConfig) => invoke<null>('update_post_sync_instance', req({ instanceId, config })),
  remove: (instanceId: string) => invoke<null>('delete_post_sync_instance', req({ instanceId })),
  pause: (instanceId: string) => invoke<PostSyncInstance>('pause_post_sync_instance', req({ instanceId })),
  resume: (instanceId: string) => invoke<PostSyncInstance>('resume_post_sync_instance', req({ instanceId })),
  runNow: (instanceId: string) => invoke<PostSyncExecution>('trigger_post_sync_now', req({ instanceId })),
  posts: (instanceId: string, limit: number, offset: number) => invoke<SyncedPost[]>('get_synced_posts', req({ instanceId, limit, offset })),
  postsCount: (instanceId: string) => invoke<number>('get_synced_posts_count', req({ instanceId })),
  replyConfig: (instanceId: string) => invoke<CommentReplyConfig | null>('get_comment_reply_config', req({ instanceId })),
  pauseReply: (instanceId: string) => invoke<null>('pause_comment_reply', req({ instanceId })),
  resumeReply: (instanceId: string) => invoke<null>('resume_comment_reply', req({ instanceId })),
  comments: (instanceId: string, status: string | null, limit: number, offset: number) =>
    invoke<SyncedComment[]>('list_synced_comments', req({ instanceId, ...(status ? { status } : {}), limit, offset })),
  commentCounts: (instanceId: string) => invoke<CommentCounts>('get_synced_comment_counts', req({ instanceId })),
  retryFailed: (instanceId: string) => invoke<number>('retry_failed_comment_replies', req({ instanceId })),
  pricing: () => invoke<{ ownedReadPerTweet: number; postCreatePerTweet: number; postCreateWithUrlPerTweet: number }>('get_x_api_pricing'),
  checkMediaLimits: (mediaPaths: string[], platforms: string[]) => invoke<LimitReport>('check_media_limits', req({ mediaPaths, platforms })),
  templatesSynced: () => invoke<boolean>('prompt_templates_manifest_exists'),
  syncTemplates: () => invoke<unknown>('sync_prompt_templates'),
  templates: () => invoke<PromptTemplate[]>('read_local_prompt_templates'),
  template: (id: string) => invoke<PromptTemplate>('read_local_prompt_template', { id }),
  tasks: () => invoke<TaskSummary[]>('get_tasks'),
};

const ACCOUNT_COMMANDS: Record<PlatformKey, string> = {
  twitter: 'get_managed_accounts',
  xhs: 'get_xhs_accounts',
  instagram: 'get_ig_accounts',
  douyin: 'get_douyin_accounts',
  tiktok: 'get_tiktok_accounts',
  facebook: 'get_facebook_accounts',
  wechat_channels: 'get_wechat_channels_accounts',
};

function rowsOf(value: unknown): Record<string, unknown>[] {
  if (Array.isArray(value)) return value.filter((r) => r && typeof r === 'object') as Record<string, unknown>[];
  if (value && typeof value === 'object') {
    for (const key of ['accounts', 'items', 'data']) {
      const inner = (value as Record<string, unknown>)[key];
      if (Array.isArray(inner)) return rowsOf(inner);
    }
  }
  return [];
}

/** The managed accounts of a platform (X: bridge accounts, plus OAuth accounts when asked). */
export async function managedAccounts(platform: PlatformKey, withOauth = false): Promise<PlazaAccount[]> {
  const rows = await invoke<unknown>(ACCOUNT_COMMANDS[platform]).then(rowsOf, () => []);
  const out = rows.map((r) => normalizeAccount(r, 'bridge')).filter((a): a is PlazaAccount => !!a && a.managed);
  if (platform === 'twitter' && withOauth) {
    const oauth = await invoke<unknown>('get_x_oauth_accounts').then(rowsOf, () => []);
    for (const r of oauth) {
      const a = normalizeAccount(r, 'oauth');
      if (a && (r.is_managed === true || r.is_managed === 1 || r.isManaged === true)) out.push({ ...a, online: true });
    }
  }
  return out;
}

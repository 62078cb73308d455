#include "task_database/schema.hpp"

#include "task_database/sql_support.hpp"
#include "util/log_target.hpp"
#include "util/time.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <string>

namespace rudevezivi::task_database {

namespace {
constexpr util::LogTarget module_log("rudevezivi::task_database");

using detail::guarded;

// Step 1: tasks, their runs and the transcripts of agent runs, and app_meta.
constexpr const char* step_1 = R"SQL(
CREATE TABLE IF NOT EXISTS tasks (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    type TEXT NOT NULL CHECK(type IN ('immediate', 'scheduled')),
    status TEXT NOT NULL CHECK(status IN ('idle', 'running', 'paused', 'completed', 'failed')),
    enabled INTEGER NOT NULL DEFAULT 1,
    execution_mode TEXT NOT NULL DEFAULT 'script' CHECK(execution_mode IN ('script', 'ai_session')),
    script_path TEXT NOT NULL DEFAULT '',
    script_content TEXT,
    script_hash TEXT,
    schedules TEXT NOT NULL DEFAULT '[]',
    schedule_mode TEXT,
    interval_seconds INTEGER,
    timeout INTEGER,
    retry_count INTEGER DEFAULT 0,
    retry_delay INTEGER DEFAULT 60,
    tweet_id TEXT,
    text TEXT,
    last_execution_status TEXT CHECK(last_execution_status IN ('success', 'failure', 'failed')),
    last_execution_time TEXT,
    next_execution_time TEXT,
    total_executions INTEGER DEFAULT 0,
    success_count INTEGER DEFAULT 0,
    failure_count INTEGER DEFAULT 0,
    average_duration REAL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    tags TEXT,
    permission_mode TEXT,
    pause_reason TEXT,
    user_description TEXT
);
CREATE INDEX IF NOT EXISTS idx_tasks_status ON tasks(status);
CREATE INDEX IF NOT EXISTS idx_tasks_type ON tasks(type);
CREATE INDEX IF NOT EXISTS idx_tasks_enabled ON tasks(enabled);
CREATE INDEX IF NOT EXISTS idx_tasks_execution_mode ON tasks(execution_mode);

CREATE TABLE IF NOT EXISTS executions (
    id TEXT PRIMARY KEY,
    task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
    run_no INTEGER,
    session_code TEXT,
    task_session_id TEXT,
    start_time TEXT NOT NULL,
    end_time TEXT,
    duration REAL,
    status TEXT NOT NULL CHECK(status IN ('pending', 'running', 'success', 'failure', 'failed')),
    exit_code INTEGER,
    stdout TEXT,
    stderr TEXT,
    final_output TEXT,
    error_message TEXT,
    metadata TEXT
);
CREATE INDEX IF NOT EXISTS idx_executions_task ON executions(task_id);
CREATE INDEX IF NOT EXISTS idx_executions_time ON executions(start_time);
CREATE INDEX IF NOT EXISTS idx_executions_task_session_id ON executions(task_session_id);

CREATE TABLE IF NOT EXISTS task_ai_sessions (
    id TEXT PRIMARY KEY,
    task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
    task_run_id TEXT NOT NULL REFERENCES executions(id) ON DELETE CASCADE,
    session_code TEXT NOT NULL,
    title TEXT NOT NULL,
    source_type TEXT NOT NULL,
    working_dir TEXT NOT NULL,
    provider_id TEXT,
    model TEXT NOT NULL,
    system_prompt TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    message_count INTEGER NOT NULL DEFAULT 0,
    schema_version INTEGER NOT NULL DEFAULT 5
);
CREATE TABLE IF NOT EXISTS task_ai_messages (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES task_ai_sessions(id) ON DELETE CASCADE,
    role TEXT NOT NULL,
    content TEXT NOT NULL DEFAULT '',
    timestamp INTEGER NOT NULL,
    thinking TEXT,
    thinking_complete INTEGER,
    status TEXT
);
CREATE TABLE IF NOT EXISTS task_ai_tool_calls (
    id TEXT PRIMARY KEY,
    message_id TEXT NOT NULL REFERENCES task_ai_messages(id) ON DELETE CASCADE,
    tool TEXT NOT NULL,
    action TEXT NOT NULL,
    input TEXT,
    output TEXT,
    status TEXT NOT NULL,
    duration REAL,
    start_time INTEGER NOT NULL,
    end_time INTEGER
);
CREATE TABLE IF NOT EXISTS task_ai_message_timeline_items (
    id TEXT PRIMARY KEY,
    message_id TEXT NOT NULL REFERENCES task_ai_messages(id) ON DELETE CASCADE,
    type TEXT NOT NULL,
    sequence INTEGER NOT NULL,
    content TEXT,
    tool_call_id TEXT REFERENCES task_ai_tool_calls(id) ON DELETE CASCADE,
    is_complete INTEGER
);
CREATE INDEX IF NOT EXISTS idx_task_ai_sessions_task ON task_ai_sessions(task_id);
CREATE INDEX IF NOT EXISTS idx_task_ai_sessions_run ON task_ai_sessions(task_run_id);
CREATE INDEX IF NOT EXISTS idx_task_ai_messages_session ON task_ai_messages(session_id);
CREATE INDEX IF NOT EXISTS idx_task_ai_tool_calls_message ON task_ai_tool_calls(message_id);
CREATE INDEX IF NOT EXISTS idx_task_ai_timeline_message ON task_ai_message_timeline_items(message_id);

CREATE TABLE IF NOT EXISTS app_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)SQL";

constexpr const char* step_2 = R"SQL(
CREATE TABLE IF NOT EXISTS x_accounts (
    twitter_id TEXT PRIMARY KEY,
    is_managed BOOLEAN NOT NULL DEFAULT 0,
    managed_at TIMESTAMP,
    unmanaged_at TIMESTAMP,
    instance_id TEXT,
    extension_name TEXT,
    management_level INTEGER DEFAULT 0,
    permission_group TEXT,
    tags TEXT,
    notes TEXT,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS x_account_trend (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    twitter_id TEXT NOT NULL,
    screen_name TEXT NOT NULL,
    display_name TEXT NOT NULL,
    avatar_url TEXT,
    description TEXT,
    is_verified BOOLEAN DEFAULT 0,
    followers_count INTEGER,
    following_count INTEGER,
    tweet_count INTEGER,
    favourites_count INTEGER,
    listed_count INTEGER,
    media_count INTEGER,
    account_created_at TEXT,
    last_online_time TIMESTAMP,
    created_at TIMESTAMP NOT NULL,
    updated_at TIMESTAMP NOT NULL,
    FOREIGN KEY (twitter_id) REFERENCES x_accounts(twitter_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_x_accounts_is_managed ON x_accounts(is_managed);
CREATE INDEX IF NOT EXISTS idx_x_accounts_managed_at ON x_accounts(managed_at DESC);
CREATE INDEX IF NOT EXISTS idx_x_accounts_instance_id ON x_accounts(instance_id);
CREATE INDEX IF NOT EXISTS idx_x_account_trend_twitter_id ON x_account_trend(twitter_id);
CREATE INDEX IF NOT EXISTS idx_x_account_trend_created_at ON x_account_trend(twitter_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_x_account_trend_last_online ON x_account_trend(last_online_time DESC);
)SQL";

// ai_messages is declared without `attachments`; step 24 adds it.
constexpr const char* step_3 = R"SQL(
CREATE TABLE IF NOT EXISTS ai_sessions (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    message_count INTEGER NOT NULL DEFAULT 0,
    provider_id TEXT,
    model TEXT NOT NULL,
    system_prompt TEXT,
    schema_version INTEGER NOT NULL DEFAULT 5,
    session_type TEXT NOT NULL DEFAULT 'general'
);
CREATE TABLE IF NOT EXISTS ai_messages (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES ai_sessions(id) ON DELETE CASCADE,
    role TEXT NOT NULL,
    content TEXT NOT NULL DEFAULT '',
    timestamp INTEGER NOT NULL,
    thinking TEXT,
    thinking_complete INTEGER,
    status TEXT
);
CREATE TABLE IF NOT EXISTS ai_tool_calls (
    id TEXT PRIMARY KEY,
    message_id TEXT NOT NULL REFERENCES ai_messages(id) ON DELETE CASCADE,
    tool TEXT NOT NULL,
    action TEXT NOT NULL,
    input TEXT,
    output TEXT,
    status TEXT NOT NULL,
    duration REAL,
    start_time INTEGER NOT NULL,
    end_time INTEGER
);
CREATE INDEX IF NOT EXISTS idx_ai_messages_session_timestamp ON ai_messages(session_id, timestamp, id);
CREATE INDEX IF NOT EXISTS idx_ai_tool_calls_message_id ON ai_tool_calls(message_id);
)SQL";

constexpr const char* step_4 = R"SQL(
CREATE TABLE IF NOT EXISTS ai_message_timeline_items (
    id TEXT PRIMARY KEY,
    message_id TEXT NOT NULL REFERENCES ai_messages(id) ON DELETE CASCADE,
    type TEXT NOT NULL,
    sequence INTEGER NOT NULL,
    content TEXT,
    tool_call_id TEXT REFERENCES ai_tool_calls(id) ON DELETE CASCADE,
    is_complete INTEGER
);
CREATE INDEX IF NOT EXISTS idx_ai_message_timeline_items_message_sequence
    ON ai_message_timeline_items(message_id, sequence, id);
)SQL";

constexpr const char* step_5 = R"SQL(
CREATE TABLE IF NOT EXISTS x_oauth_accounts (
    id TEXT PRIMARY KEY,
    x_user_id TEXT NOT NULL UNIQUE,
    x_username TEXT NOT NULL,
    x_display_name TEXT NOT NULL,
    x_avatar_url TEXT,
    access_token TEXT NOT NULL,
    refresh_token TEXT,
    token_type TEXT NOT NULL,
    expires_at INTEGER,
    scope TEXT NOT NULL,
    authorized_at TEXT NOT NULL,
    last_used_at TEXT,
    is_managed INTEGER NOT NULL DEFAULT 0,
    managed_at TEXT,
    unmanaged_at TEXT,
    connection_status TEXT NOT NULL DEFAULT 'online',
    last_profile_sync_at TEXT,
    source TEXT NOT NULL DEFAULT 'x-oauth',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_x_oauth_accounts_x_user_id ON x_oauth_accounts(x_user_id);
)SQL";

constexpr const char* step_6 = R"SQL(
CREATE TABLE IF NOT EXISTS x_oauth_account_trend (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    x_user_id TEXT NOT NULL,
    x_username TEXT NOT NULL,
    x_display_name TEXT NOT NULL,
    x_avatar_url TEXT,
    followers_count INTEGER,
    following_count INTEGER,
    tweet_count INTEGER,
    listed_count INTEGER,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (x_user_id) REFERENCES x_oauth_accounts(x_user_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_x_oauth_account_trend_x_user_id ON x_oauth_account_trend(x_user_id);
CREATE INDEX IF NOT EXISTS idx_x_oauth_account_trend_created_at ON x_oauth_account_trend(x_user_id, created_at DESC);
)SQL";

// xhs_account_trend still declares note_count; step 19 drops it.
constexpr const char* step_7 = R"SQL(
CREATE TABLE IF NOT EXISTS xhs_accounts (
    xhs_user_id TEXT PRIMARY KEY,
    nickname TEXT,
    avatar_url TEXT,
    desc TEXT,
    ip_location TEXT,
    red_id TEXT,
    is_managed BOOLEAN NOT NULL DEFAULT 0,
    managed_at TIMESTAMP,
    unmanaged_at TIMESTAMP,
    last_online_time TIMESTAMP,
    instance_id TEXT,
    instance_name TEXT,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS xhs_account_trend (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    xhs_user_id TEXT NOT NULL,
    nickname TEXT,
    avatar_url TEXT,
    desc TEXT,
    ip_location TEXT,
    fans_count INTEGER,
    follows_count INTEGER,
    likes_count INTEGER,
    note_count INTEGER,
    last_online_time TIMESTAMP,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (xhs_user_id) REFERENCES xhs_accounts(xhs_user_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_xhs_accounts_is_managed ON xhs_accounts(is_managed);
CREATE INDEX IF NOT EXISTS idx_xhs_accounts_managed_at ON xhs_accounts(managed_at DESC);
CREATE INDEX IF NOT EXISTS idx_xhs_accounts_instance_id ON xhs_accounts(instance_id);
CREATE INDEX IF NOT EXISTS idx_xhs_account_trend_xhs_user_id ON xhs_account_trend(xhs_user_id);
CREATE INDEX IF NOT EXISTS idx_xhs_account_trend_created_at ON xhs_account_trend(xhs_user_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_xhs_account_trend_last_online ON xhs_account_trend(last_online_time DESC);
)SQL";

constexpr const char* step_8 = R"SQL(
CREATE TABLE IF NOT EXISTS ig_accounts (
    ig_user_id TEXT PRIMARY KEY,
    username TEXT,
    full_name TEXT,
    avatar_url TEXT,
    bio TEXT,
    website TEXT,
    is_managed BOOLEAN NOT NULL DEFAULT 0,
    managed_at TIMESTAMP,
    unmanaged_at TIMESTAMP,
    last_online_time TIMESTAMP,
    instance_id TEXT,
    instance_name TEXT,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS ig_account_trend (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ig_user_id TEXT NOT NULL,
    username TEXT,
    full_name TEXT,
    avatar_url TEXT,
    followers_count INTEGER,
    following_count INTEGER,
    media_count INTEGER,
    is_private INTEGER DEFAULT 0,
    is_verified INTEGER DEFAULT 0,
    last_online_time TIMESTAMP,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (ig_user_id) REFERENCES ig_accounts(ig_user_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_ig_accounts_is_managed ON ig_accounts(is_managed);
CREATE INDEX IF NOT EXISTS idx_ig_accounts_managed_at ON ig_accounts(managed_at DESC);
CREATE INDEX IF NOT EXISTS idx_ig_accounts_instance_id ON ig_accounts(instance_id);
CREATE INDEX IF NOT EXISTS idx_ig_account_trend_ig_user_id ON ig_account_trend(ig_user_id);
CREATE INDEX IF NOT EXISTS idx_ig_account_trend_created_at ON ig_account_trend(ig_user_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_ig_account_trend_last_online ON ig_account_trend(last_online_time DESC);
)SQL";

// tool_plaza_instances is declared with the six-platform checks; migration 022 widens them.
constexpr const char* step_9 = R"SQL(
CREATE TABLE IF NOT EXISTS tool_plaza_instances (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    tool_type TEXT NOT NULL CHECK(tool_type IN ('post_sync', 'butler', 'comment_monitor', 'prompt_tool')),
    status TEXT NOT NULL CHECK(status IN ('idle', 'running', 'paused', 'failed')),
    enabled INTEGER NOT NULL DEFAULT 1,
    platform TEXT NOT NULL CHECK(platform IN ('twitter', 'xhs', 'ig', 'douyin', 'tiktok', 'facebook')),
    account_id TEXT,
    account_source TEXT NOT NULL DEFAULT 'managed-db' CHECK(account_source IN ('managed-db', 'x-oauth', 'xhs-vorizevovid', 'ig-vorizevovid', 'douyin-vorizevovid', 'tiktok-vorizevovid', 'facebook-vorizevovid')),
    sync_range_days INTEGER NOT NULL DEFAULT -1,
    schedule_mode TEXT NOT NULL DEFAULT 'interval',
    interval_minutes INTEGER NOT NULL DEFAULT 60,
    last_sync_at TEXT,
    next_sync_at TEXT,
    total_sync_count INTEGER NOT NULL DEFAULT 0,
    total_posts_fetched INTEGER NOT NULL DEFAULT 0,
    last_execution_status TEXT,
    last_execution_output TEXT,
    sync_cursor TEXT,
    sync_fetched_count INTEGER NOT NULL DEFAULT 0,
    sync_last_post_published_at TEXT,
    sync_cycle_start_at TEXT,
    prompt_template_id TEXT,
    script_path TEXT,
    config_json TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS synced_posts (
    id TEXT PRIMARY KEY,
    instance_id TEXT NOT NULL,
    platform TEXT NOT NULL,
    platform_post_id TEXT NOT NULL,
    content TEXT,
    media_urls TEXT,
    posted_at TEXT,
    like_count INTEGER DEFAULT 0,
    comment_count INTEGER DEFAULT 0,
    view_count INTEGER DEFAULT 0,
    share_count INTEGER DEFAULT 0,
    collect_count INTEGER DEFAULT 0,
    raw_data TEXT NOT NULL,
    fetched_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (instance_id) REFERENCES tool_plaza_instances(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS post_sync_executions (
    id TEXT PRIMARY KEY,
    instance_id TEXT NOT NULL,
    started_at TEXT NOT NULL,
    ended_at TEXT,
    status TEXT NOT NULL CHECK(status IN ('running', 'success', 'partial', 'failure')),
    posts_fetched INTEGER NOT NULL DEFAULT 0,
    posts_new INTEGER NOT NULL DEFAULT 0,
    posts_updated INTEGER NOT NULL DEFAULT 0,
    error_message TEXT,
    raw_output TEXT,
    FOREIGN KEY (instance_id) REFERENCES tool_plaza_instances(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_tool_plaza_instances_type ON tool_plaza_instances(tool_type);
CREATE INDEX IF NOT EXISTS idx_tool_plaza_instances_platform ON tool_plaza_instances(platform);
CREATE INDEX IF NOT EXISTS idx_tool_plaza_instances_status ON tool_plaza_instances(status);
CREATE INDEX IF NOT EXISTS idx_synced_posts_instance ON synced_posts(instance_id);
CREATE INDEX IF NOT EXISTS idx_synced_posts_platform_post_id ON synced_posts(platform_post_id);
CREATE INDEX IF NOT EXISTS idx_post_sync_executions_instance ON post_sync_executions(instance_id);
CREATE INDEX IF NOT EXISTS idx_post_sync_executions_started ON post_sync_executions(started_at);
)SQL";

constexpr const char* step_10 = R"SQL(
CREATE TABLE IF NOT EXISTS comment_reply_config (
    instance_id TEXT PRIMARY KEY,
    enabled INTEGER NOT NULL DEFAULT 0,
    ai_reply_requirement TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (instance_id) REFERENCES tool_plaza_instances(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS comment_sync_state (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    instance_id TEXT NOT NULL,
    post_id TEXT NOT NULL,
    last_seen_comment_count INTEGER NOT NULL DEFAULT 0,
    comment_cursor TEXT,
    has_history INTEGER NOT NULL DEFAULT 0,
    needs_fetch INTEGER NOT NULL DEFAULT 0,
    last_checked_at TEXT,
    next_check_at TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    last_fetch_error TEXT,
    fetch_error_count INTEGER NOT NULL DEFAULT 0,
    FOREIGN KEY (instance_id) REFERENCES tool_plaza_instances(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS synced_comments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    instance_id TEXT NOT NULL,
    post_id TEXT NOT NULL,
    platform_comment_id TEXT NOT NULL,
    author TEXT,
    content TEXT NOT NULL,
    created_at TEXT,
    fetched_at TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending' CHECK(status IN ('pending','replied','skipped','failed')),
    ai_reply_content TEXT,
    ai_reply_platform_id TEXT,
    replied_at TEXT,
    raw_data TEXT,
    last_error TEXT,
    FOREIGN KEY (instance_id) REFERENCES tool_plaza_instances(id) ON DELETE CASCADE
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_comment_sync_state_post ON comment_sync_state(instance_id, post_id);
CREATE INDEX IF NOT EXISTS idx_comment_sync_state_due ON comment_sync_state(instance_id, next_check_at);
CREATE INDEX IF NOT EXISTS idx_comment_sync_state_needs ON comment_sync_state(instance_id, needs_fetch, next_check_at);
CREATE UNIQUE INDEX IF NOT EXISTS idx_synced_comments_dedup ON synced_comments(instance_id, platform_comment_id);
CREATE INDEX IF NOT EXISTS idx_synced_comments_status ON synced_comments(instance_id, status);
CREATE INDEX IF NOT EXISTS idx_synced_comments_post ON synced_comments(instance_id, post_id);
)SQL";

// session_type: general, data_block, publish, product_guide, prompt_tool_creation,
// task_execution, feishu, comment_reply (no CHECK: writers may add their own).
constexpr const char* step_11 = R"SQL(
CREATE TABLE IF NOT EXISTS token_usage_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_type TEXT NOT NULL,
    session_id TEXT,
    model TEXT NOT NULL,
    input_tokens INTEGER NOT NULL DEFAULT 0,
    output_tokens INTEGER NOT NULL DEFAULT 0,
    cache_creation_tokens INTEGER NOT NULL DEFAULT 0,
    cache_read_tokens INTEGER NOT NULL DEFAULT 0,
    cost_usd REAL NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_token_usage_log_session_type ON token_usage_log(session_type);
CREATE INDEX IF NOT EXISTS idx_token_usage_log_created_at ON token_usage_log(created_at);
)SQL";

// entry: text_to_image, generate, fixed, ...; type: image, video, ...; metadata: JSON text with
// narrations, image_prompts, params, token_usage, optimized_prompt.
constexpr const char* step_12 = R"SQL(
CREATE TABLE IF NOT EXISTS media_generations (
    id TEXT PRIMARY KEY,
    entry TEXT NOT NULL,
    type TEXT NOT NULL,
    source_text TEXT NOT NULL,
    title TEXT,
    status TEXT NOT NULL,
    provider TEXT,
    model TEXT,
    output_path TEXT,
    error TEXT,
    progress REAL DEFAULT 0,
    metadata TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_media_generations_created ON media_generations(created_at DESC);
)SQL";

constexpr const char* step_13 = R"SQL(
CREATE TABLE IF NOT EXISTS douyin_accounts (
    douyin_user_id TEXT PRIMARY KEY,
    nickname TEXT,
    avatar_url TEXT,
    sec_uid TEXT,
    short_id TEXT,
    desc TEXT,
    ip_location TEXT,
    is_managed BOOLEAN NOT NULL DEFAULT 0,
    managed_at TIMESTAMP,
    unmanaged_at TIMESTAMP,
    last_online_time TIMESTAMP,
    instance_id TEXT,
    instance_name TEXT,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS douyin_account_trend (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    douyin_user_id TEXT NOT NULL,
    nickname TEXT,
    avatar_url TEXT,
    desc TEXT,
    ip_location TEXT,
    fans_count INTEGER,
    follows_count INTEGER,
    like_count INTEGER,
    last_online_time TIMESTAMP,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (douyin_user_id) REFERENCES douyin_accounts(douyin_user_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_douyin_accounts_is_managed ON douyin_accounts(is_managed);
CREATE INDEX IF NOT EXISTS idx_douyin_accounts_managed_at ON douyin_accounts(managed_at DESC);
CREATE INDEX IF NOT EXISTS idx_douyin_accounts_instance_id ON douyin_accounts(instance_id);
CREATE INDEX IF NOT EXISTS idx_douyin_account_trend_douyin_user_id ON douyin_account_trend(douyin_user_id);
CREATE INDEX IF NOT EXISTS idx_douyin_account_trend_created_at ON douyin_account_trend(douyin_user_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_douyin_account_trend_last_online ON douyin_account_trend(last_online_time DESC);
)SQL";

// A TikTok snapshot is written at most once an hour per account.
constexpr const char* step_14 = R"SQL(
CREATE TABLE IF NOT EXISTS tiktok_accounts (
    tiktok_user_id TEXT PRIMARY KEY,
    nickname TEXT,
    avatar_url TEXT,
    sec_uid TEXT,
    unique_id TEXT,
    signature TEXT,
    verified BOOLEAN NOT NULL DEFAULT 0,
    private_account BOOLEAN NOT NULL DEFAULT 0,
    is_managed BOOLEAN NOT NULL DEFAULT 0,
    managed_at TIMESTAMP,
    unmanaged_at TIMESTAMP,
    last_online_time TIMESTAMP,
    instance_id TEXT,
    instance_name TEXT,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS tiktok_account_trend (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    tiktok_user_id TEXT NOT NULL,
    nickname TEXT,
    avatar_url TEXT,
    signature TEXT,
    follower_count INTEGER,
    following_count INTEGER,
    digg_count INTEGER,
    video_count INTEGER,
    friend_count INTEGER,
    last_online_time TIMESTAMP,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (tiktok_user_id) REFERENCES tiktok_accounts(tiktok_user_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_tiktok_accounts_is_managed ON tiktok_accounts(is_managed);
CREATE INDEX IF NOT EXISTS idx_tiktok_accounts_managed_at ON tiktok_accounts(managed_at DESC);
CREATE INDEX IF NOT EXISTS idx_tiktok_accounts_instance_id ON tiktok_accounts(instance_id);
CREATE INDEX IF NOT EXISTS idx_tiktok_account_trend_tiktok_user_id ON tiktok_account_trend(tiktok_user_id);
CREATE INDEX IF NOT EXISTS idx_tiktok_account_trend_created_at ON tiktok_account_trend(tiktok_user_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_tiktok_account_trend_last_online ON tiktok_account_trend(last_online_time DESC);
)SQL";

constexpr const char* step_15 = R"SQL(
CREATE TABLE IF NOT EXISTS facebook_accounts (
    facebook_user_id TEXT PRIMARY KEY,
    display_name TEXT,
    avatar_url TEXT,
    bio TEXT,
    is_managed BOOLEAN NOT NULL DEFAULT 0,
    managed_at TIMESTAMP,
    unmanaged_at TIMESTAMP,
    last_online_time TIMESTAMP,
    instance_id TEXT,
    instance_name TEXT,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_facebook_accounts_is_managed ON facebook_accounts(is_managed);
CREATE INDEX IF NOT EXISTS idx_facebook_accounts_managed_at ON facebook_accounts(managed_at DESC);
CREATE INDEX IF NOT EXISTS idx_facebook_accounts_instance_id ON facebook_accounts(instance_id);
)SQL";

// A Facebook snapshot is written at most once an hour per account.
constexpr const char* step_16 = R"SQL(
CREATE TABLE IF NOT EXISTS facebook_account_trend (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    facebook_user_id TEXT NOT NULL,
    display_name TEXT,
    avatar_url TEXT,
    bio TEXT,
    follower_count INTEGER,
    following_count INTEGER,
    last_online_time TIMESTAMP,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (facebook_user_id) REFERENCES facebook_accounts(facebook_user_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_facebook_account_trend_facebook_user_id ON facebook_account_trend(facebook_user_id);
CREATE INDEX IF NOT EXISTS idx_facebook_account_trend_created_at ON facebook_account_trend(facebook_user_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_facebook_account_trend_last_online ON facebook_account_trend(last_online_time DESC);
)SQL";

constexpr const char* step_17 = R"SQL(
CREATE TABLE IF NOT EXISTS monetize_sources (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL DEFAULT '',
    content TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS monetize_prompts (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL DEFAULT '',
    system_prompt TEXT NOT NULL DEFAULT '',
    builtin INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS monetize_tasks (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL DEFAULT '',
    source_id TEXT NOT NULL,
    prompt_id TEXT NOT NULL,
    publish_config TEXT NOT NULL DEFAULT '{}',
    compose_config TEXT NOT NULL DEFAULT '{}',
    segment_plan TEXT NOT NULL DEFAULT '{}',
    status TEXT NOT NULL DEFAULT 'draft',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_monetize_tasks_status ON monetize_tasks(status);
)SQL";

// Hourly snapshots; an account is its public channel id.
constexpr const char* step_18 = R"SQL(
CREATE TABLE IF NOT EXISTS wechat_channels_accounts (
    sph_user_id TEXT PRIMARY KEY,
    finder_username TEXT,
    nickname TEXT,
    avatar_url TEXT,
    cover_url TEXT,
    signature TEXT,
    admin_nickname TEXT,
    is_managed BOOLEAN NOT NULL DEFAULT 0,
    managed_at TIMESTAMP,
    unmanaged_at TIMESTAMP,
    last_online_time TIMESTAMP,
    instance_id TEXT,
    instance_name TEXT,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS wechat_channels_account_trend (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    sph_user_id TEXT NOT NULL,
    nickname TEXT,
    avatar_url TEXT,
    signature TEXT,
    feeds_count INTEGER,
    fans_count INTEGER,
    raw_json TEXT,
    last_online_time TIMESTAMP,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (sph_user_id) REFERENCES wechat_channels_accounts(sph_user_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_wechat_channels_accounts_is_managed ON wechat_channels_accounts(is_managed);
CREATE INDEX IF NOT EXISTS idx_wechat_channels_accounts_managed_at ON wechat_channels_accounts(managed_at DESC);
CREATE INDEX IF NOT EXISTS idx_wechat_channels_accounts_instance_id ON wechat_channels_accounts(instance_id);
CREATE INDEX IF NOT EXISTS idx_wechat_channels_account_trend_sph_user_id ON wechat_channels_account_trend(sph_user_id);
CREATE INDEX IF NOT EXISTS idx_wechat_channels_account_trend_created_at ON wechat_channels_account_trend(sph_user_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_wechat_channels_account_trend_last_online ON wechat_channels_account_trend(last_online_time DESC);
)SQL";

constexpr std::array<const char*, 18> creation_scripts = {
    step_1,  step_2,  step_3,  step_4,  step_5,  step_6,  step_7,  step_8,  step_9,
    step_10, step_11, step_12, step_13, step_14, step_15, step_16, step_17, step_18};

// Migration 022: the seven-platform checks. Foreign keys are off so that dropping the old
// table does not cascade into its children; the batch stops at its first failing statement.
constexpr const char* rebuild_tool_plaza_instances = R"SQL(
PRAGMA foreign_keys = OFF;
BEGIN;
CREATE TABLE tool_plaza_instances_new (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    tool_type TEXT NOT NULL CHECK(tool_type IN ('post_sync', 'butler', 'comment_monitor', 'prompt_tool')),
    status TEXT NOT NULL CHECK(status IN ('idle', 'running', 'paused', 'failed')),
    enabled INTEGER NOT NULL DEFAULT 1,
    platform TEXT NOT NULL CHECK(platform IN ('twitter', 'xhs', 'ig', 'douyin', 'tiktok', 'facebook', 'wechat_channels')),
    account_id TEXT,
    account_source TEXT NOT NULL DEFAULT 'managed-db' CHECK(account_source IN ('managed-db', 'x-oauth', 'xhs-vorizevovid', 'ig-vorizevovid', 'douyin-vorizevovid', 'tiktok-vorizevovid', 'facebook-vorizevovid', 'wechat-channels-vorizevovid')),
    sync_range_days INTEGER NOT NULL DEFAULT -1,
    schedule_mode TEXT NOT NULL DEFAULT 'interval',
    interval_minutes INTEGER NOT NULL DEFAULT 60,
    last_sync_at TEXT,
    next_sync_at TEXT,
    total_sync_count INTEGER NOT NULL DEFAULT 0,
    total_posts_fetched INTEGER NOT NULL DEFAULT 0,
    last_execution_status TEXT,
    last_execution_output TEXT,
    sync_cursor TEXT,
    sync_fetched_count INTEGER NOT NULL DEFAULT 0,
    sync_last_post_published_at TEXT,
    sync_cycle_start_at TEXT,
    prompt_template_id TEXT,
    script_path TEXT,
    config_json TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
INSERT INTO tool_plaza_instances_new (
    id, name, tool_type, status, enabled, platform, account_id, account_source, sync_range_days,
    schedule_mode, interval_minutes, last_sync_at, next_sync_at, total_sync_count, total_posts_fetched,
    last_execution_status, last_execution_output, sync_cursor, sync_fetched_count,
    sync_last_post_published_at, sync_cycle_start_at, prompt_template_id, script_path, config_json,
    created_at, updated_at)
SELECT
    id, name, tool_type, status, enabled, platform, account_id, account_source, sync_range_days,
    schedule_mode, interval_minutes, last_sync_at, next_sync_at, total_sync_count, total_posts_fetched,
    last_execution_status, last_execution_output, sync_cursor, sync_fetched_count,
    sync_last_post_published_at, sync_cycle_start_at, prompt_template_id, script_path, config_json,
    created_at, updated_at
FROM tool_plaza_instances;
DROP TABLE tool_plaza_instances;
ALTER TABLE tool_plaza_instances_new RENAME TO tool_plaza_instances;
CREATE INDEX IF NOT EXISTS idx_tool_plaza_instances_type ON tool_plaza_instances(tool_type);
CREATE INDEX IF NOT EXISTS idx_tool_plaza_instances_platform ON tool_plaza_instances(platform);
CREATE INDEX IF NOT EXISTS idx_tool_plaza_instances_status ON tool_plaza_instances(status);
COMMIT;
PRAGMA foreign_keys = ON;
)SQL";

DbResult<void> exec(SQLite::Database& db, const char* sql) {
    return guarded([&]() -> DbResult<void> {
        db.exec(sql);
        return {};
    });
}

DbResult<void> migrate_tool_plaza_platforms(SQLite::Database& db) {
    auto widened = RDZ_TRY(table_definition_contains(db, "tool_plaza_instances", "wechat_channels"));
    if (widened)
        return {};
    auto has_prompt_columns = RDZ_TRY(column_exists(db, "tool_plaza_instances", "prompt_template_id"));
    if (!has_prompt_columns) {
        module_log.warn(
            "[DB] migration 022 deferred: tool_plaza_instances lacks prompt_template_id (pre-v0.9.0 schema); "
            "update_helper adds it on this launch, migration applies next launch");
        return {};
    }
    auto rebuilt = exec(db, rebuild_tool_plaza_instances);
    if (!rebuilt) {
        // Leave no half-done rebuild behind on this connection: the old table keeps its rows.
        try {
            if (!db.getHandle() || sqlite3_get_autocommit(db.getHandle()) == 0)
                db.exec("ROLLBACK");
        } catch (const SQLite::Exception&) {
        }
        return rebuilt;
    }
    module_log.info("[DB] migration 022: widened tool_plaza_instances CHECKs to include wechat_channels");
    return {};
}

void converge_interrupted_tool_calls(SQLite::Database& db) {
    const auto now = util::now_ms();
    std::int64_t total = 0;
    for (const char* sql :
         {"UPDATE ai_tool_calls SET status = 'interrupted', end_time = ?1 WHERE status = 'running' AND end_time IS NULL",
          "UPDATE task_ai_tool_calls SET status = 'interrupted', end_time = ?1 "
          "WHERE status = 'running' AND end_time IS NULL"}) {
        try {
            SQLite::Statement update(db, sql);
            update.bind(1, static_cast<std::int64_t>(now));
            total += update.exec();
        } catch (const SQLite::Exception& error) {
            module_log.warn("[task_database] failed to converge interrupted tool calls: {}", error.what());
            return;
        }
    }
    if (total > 0)
        module_log.info("[task_database] converged {} interrupted tool calls", total);
}

}  // namespace

DbResult<bool> column_exists(SQLite::Database& db, std::string_view table, std::string_view column) {
    return guarded([&]() -> DbResult<bool> {
        SQLite::Statement query(db, fmt::format("SELECT COUNT(*) FROM pragma_table_info('{}') WHERE name = ?1", table));
        detail::bind_text(query, 1, column);
        query.executeStep();
        return query.getColumn(0).getInt64() > 0;
    });
}

DbResult<void> ensure_column(SQLite::Database& db, std::string_view table, std::string_view column,
                             std::string_view definition) {
    if (RDZ_TRY(column_exists(db, table, column)))
        return {};
    RDZ_TRY_VOID(exec(db, fmt::format("ALTER TABLE {} ADD COLUMN {}", table, definition).c_str()));
    module_log.info("[DB] added column {}.{}", table, column);
    return {};
}

DbResult<bool> table_definition_contains(SQLite::Database& db, std::string_view table, std::string_view value) {
    return guarded([&]() -> DbResult<bool> {
        SQLite::Statement query(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1");
        detail::bind_text(query, 1, table);
        if (!query.executeStep())
            throw detail::NoRowsError();
        std::string definition = query.getColumn(0).isNull() ? std::string() : query.getColumn(0).getString();
        return definition.find(fmt::format("'{}'", value)) != std::string::npos;
    });
}

DbResult<void> log_invalid_task_schedule_modes(SQLite::Database& db) {
    return guarded([&]() -> DbResult<void> {
        SQLite::Statement query(db,
                                "SELECT id, schedule_mode FROM tasks WHERE type = 'scheduled' AND schedule_mode IS "
                                "NOT NULL AND schedule_mode NOT IN ('crontab', 'interval')");
        while (query.executeStep()) {
            module_log.warn(
                "[task_database] scheduled task {} has invalid schedule_mode {}; expected \"crontab\" or "
                "\"interval\" (not auto-fixed)",
                query.getColumn(0).getString(), detail::debug_quoted(query.getColumn(1).getString()));
        }
        return {};
    });
}

DbResult<void> init_schema(SQLite::Database& db) {
    // One transaction for the creation scripts: a new file costs one sync instead of one per
    // statement, and a failed script leaves no partial schema behind.
    auto created = guarded([&]() -> DbResult<void> {
        SQLite::Transaction transaction(db);
        for (const char* script : creation_scripts)
            db.exec(script);
        transaction.commit();
        return {};
    });
    RDZ_TRY_VOID(created);

    // Step 19: the first-page post count was never the account's total.
    if (RDZ_TRY(column_exists(db, "xhs_account_trend", "note_count")))
        RDZ_TRY_VOID(exec(db, "ALTER TABLE xhs_account_trend DROP COLUMN note_count"));

    // Step 20: older interfaces wrote "fixed_time" (or nothing) for the cron mode.
    RDZ_TRY_VOID(exec(db,
                      "UPDATE tasks SET schedule_mode = 'crontab' WHERE type = 'scheduled' AND "
                      "(schedule_mode IS NULL OR schedule_mode = '' OR schedule_mode = 'fixed_time')"));

    // Step 21: report only.
    if (auto report = log_invalid_task_schedule_modes(db); !report)
        module_log.warn("[task_database] failed to inspect task schedule_mode values: {}", report.error().message);

    RDZ_TRY_VOID(migrate_tool_plaza_platforms(db));                                 // step 22
    RDZ_TRY_VOID(ensure_column(db, "facebook_accounts", "bio", "bio TEXT"));        // step 23
    if (!RDZ_TRY(column_exists(db, "ai_messages", "attachments"))) {               // step 24
        RDZ_TRY_VOID(exec(db, "ALTER TABLE ai_messages ADD COLUMN attachments TEXT"));
        module_log.info("[DB] migration 023: added ai_messages.attachments");
    }
    RDZ_TRY_VOID(exec(db, "PRAGMA foreign_keys = ON"));  // step 25
    converge_interrupted_tool_calls(db);                 // step 26
    return {};
}

}  // namespace rudevezivi::task_database

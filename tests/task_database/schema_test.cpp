#include "fixture.hpp"

#include <fstream>

namespace rudevezivi::task_database::testing {
namespace {

std::vector<std::string> columns_of(SQLite::Database& db, const std::string& table) {
    SQLite::Statement query(db, "SELECT name FROM pragma_table_info(?1)");
    query.bind(1, table);
    std::vector<std::string> out;
    while (query.executeStep())
        out.push_back(query.getColumn(0).getString());
    return out;
}

// The layout an older release left behind: six-platform checks, note_count, no bio, no
// attachments, old schedule modes and tool calls cut off by an exit.
constexpr const char* older_release_schema = R"SQL(
CREATE TABLE tasks (
    id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT,
    type TEXT NOT NULL CHECK(type IN ('immediate', 'scheduled')),
    status TEXT NOT NULL CHECK(status IN ('idle', 'running', 'paused', 'completed', 'failed')),
    enabled INTEGER NOT NULL DEFAULT 1,
    execution_mode TEXT NOT NULL DEFAULT 'script' CHECK(execution_mode IN ('script', 'ai_session')),
    script_path TEXT NOT NULL DEFAULT '', script_content TEXT, script_hash TEXT,
    schedules TEXT NOT NULL DEFAULT '[]', schedule_mode TEXT, interval_seconds INTEGER, timeout INTEGER,
    retry_count INTEGER DEFAULT 0, retry_delay INTEGER DEFAULT 60, tweet_id TEXT, text TEXT,
    last_execution_status TEXT CHECK(last_execution_status IN ('success', 'failure', 'failed')),
    last_execution_time TEXT, next_execution_time TEXT, total_executions INTEGER DEFAULT 0,
    success_count INTEGER DEFAULT 0, failure_count INTEGER DEFAULT 0, average_duration REAL DEFAULT 0,
    created_at TEXT NOT NULL, updated_at TEXT NOT NULL, tags TEXT, permission_mode TEXT, pause_reason TEXT,
    user_description TEXT);
INSERT INTO tasks (id, name, type, status, schedules, schedule_mode, created_at, updated_at) VALUES
    ('t-null', 'a', 'scheduled', 'idle', '["0 0 9 * * *"]', NULL, '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00'),
    ('t-empty', 'b', 'scheduled', 'idle', '["0 0 9 * * *"]', '', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00'),
    ('t-fixed', 'c', 'scheduled', 'idle', '["0 0 9 * * *"]', 'fixed_time', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00'),
    ('t-odd', 'd', 'scheduled', 'idle', '[]', 'weekly', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00'),
    ('t-now', 'e', 'immediate', 'idle', '[]', NULL, '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00');

CREATE TABLE tool_plaza_instances (
    id TEXT PRIMARY KEY, name TEXT NOT NULL,
    tool_type TEXT NOT NULL CHECK(tool_type IN ('post_sync', 'butler', 'comment_monitor', 'prompt_tool')),
    status TEXT NOT NULL CHECK(status IN ('idle', 'running', 'paused', 'failed')),
    enabled INTEGER NOT NULL DEFAULT 1,
    platform TEXT NOT NULL CHECK(platform IN ('twitter', 'xhs', 'ig', 'douyin', 'tiktok', 'facebook')),
    account_id TEXT,
    account_source TEXT NOT NULL DEFAULT 'managed-db' CHECK(account_source IN ('managed-db', 'x-oauth', 'xhs-vorizevovid', 'ig-vorizevovid', 'douyin-vorizevovid', 'tiktok-vorizevovid', 'facebook-vorizevovid')),
    sync_range_days INTEGER NOT NULL DEFAULT -1, schedule_mode TEXT NOT NULL DEFAULT 'interval',
    interval_minutes INTEGER NOT NULL DEFAULT 60, last_sync_at TEXT, next_sync_at TEXT,
    total_sync_count INTEGER NOT NULL DEFAULT 0, total_posts_fetched INTEGER NOT NULL DEFAULT 0,
    last_execution_status TEXT, last_execution_output TEXT, sync_cursor TEXT,
    sync_fetched_count INTEGER NOT NULL DEFAULT 0, sync_last_post_published_at TEXT, sync_cycle_start_at TEXT,
    prompt_template_id TEXT, script_path TEXT, config_json TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE synced_posts (
    id TEXT PRIMARY KEY, instance_id TEXT NOT NULL, platform TEXT NOT NULL, platform_post_id TEXT NOT NULL,
    content TEXT, media_urls TEXT, posted_at TEXT, like_count INTEGER DEFAULT 0, comment_count INTEGER DEFAULT 0,
    view_count INTEGER DEFAULT 0, share_count INTEGER DEFAULT 0, collect_count INTEGER DEFAULT 0,
    raw_data TEXT NOT NULL, fetched_at TEXT NOT NULL, updated_at TEXT NOT NULL,
    FOREIGN KEY (instance_id) REFERENCES tool_plaza_instances(id) ON DELETE CASCADE);
CREATE TABLE synced_comments (
    id INTEGER PRIMARY KEY AUTOINCREMENT, instance_id TEXT NOT NULL, post_id TEXT NOT NULL,
    platform_comment_id TEXT NOT NULL, author TEXT, content TEXT NOT NULL, created_at TEXT, fetched_at TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending' CHECK(status IN ('pending','replied','skipped','failed')),
    ai_reply_content TEXT, ai_reply_platform_id TEXT, replied_at TEXT, raw_data TEXT, last_error TEXT,
    FOREIGN KEY (instance_id) REFERENCES tool_plaza_instances(id) ON DELETE CASCADE);
INSERT INTO tool_plaza_instances (id, name, tool_type, status, platform, created_at, updated_at)
    VALUES ('inst-1', 'sync', 'post_sync', 'idle', 'xhs', 'c', 'u');
INSERT INTO synced_posts (id, instance_id, platform, platform_post_id, raw_data, fetched_at, updated_at)
    VALUES ('p1', 'inst-1', 'xhs', 'post-1', '{}', 'f', 'u'), ('p2', 'inst-1', 'xhs', 'post-2', '{}', 'f', 'u');
INSERT INTO synced_comments (instance_id, post_id, platform_comment_id, content, fetched_at)
    VALUES ('inst-1', 'post-1', 'c1', 'hi', 'f');

CREATE TABLE xhs_accounts (xhs_user_id TEXT PRIMARY KEY, nickname TEXT, avatar_url TEXT, desc TEXT,
    ip_location TEXT, red_id TEXT, is_managed BOOLEAN NOT NULL DEFAULT 0, managed_at TIMESTAMP,
    unmanaged_at TIMESTAMP, last_online_time TIMESTAMP, instance_id TEXT, instance_name TEXT,
    created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE xhs_account_trend (id INTEGER PRIMARY KEY AUTOINCREMENT, xhs_user_id TEXT NOT NULL, nickname TEXT,
    avatar_url TEXT, desc TEXT, ip_location TEXT, fans_count INTEGER, follows_count INTEGER, likes_count INTEGER,
    note_count INTEGER, last_online_time TIMESTAMP, created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (xhs_user_id) REFERENCES xhs_accounts(xhs_user_id) ON DELETE CASCADE);
INSERT INTO xhs_accounts (xhs_user_id, nickname) VALUES ('x1', 'n');
INSERT INTO xhs_account_trend (xhs_user_id, fans_count, note_count) VALUES ('x1', 10, 30);

CREATE TABLE facebook_accounts (facebook_user_id TEXT PRIMARY KEY, display_name TEXT, avatar_url TEXT,
    is_managed BOOLEAN NOT NULL DEFAULT 0, managed_at TIMESTAMP, unmanaged_at TIMESTAMP, last_online_time TIMESTAMP,
    instance_id TEXT, instance_name TEXT, created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP);
INSERT INTO facebook_accounts (facebook_user_id, display_name) VALUES ('fb1', 'F');

CREATE TABLE ai_sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL, message_count INTEGER NOT NULL DEFAULT 0, provider_id TEXT, model TEXT NOT NULL,
    system_prompt TEXT, schema_version INTEGER NOT NULL DEFAULT 5, session_type TEXT NOT NULL DEFAULT 'general');
CREATE TABLE ai_messages (id TEXT PRIMARY KEY, session_id TEXT NOT NULL REFERENCES ai_sessions(id) ON DELETE CASCADE,
    role TEXT NOT NULL, content TEXT NOT NULL DEFAULT '', timestamp INTEGER NOT NULL, thinking TEXT,
    thinking_complete INTEGER, status TEXT);
CREATE TABLE ai_tool_calls (id TEXT PRIMARY KEY, message_id TEXT NOT NULL REFERENCES ai_messages(id) ON DELETE CASCADE,
    tool TEXT NOT NULL, action TEXT NOT NULL, input TEXT, output TEXT, status TEXT NOT NULL, duration REAL,
    start_time INTEGER NOT NULL, end_time INTEGER);
INSERT INTO ai_sessions (id, title, created_at, updated_at, model) VALUES ('s1', 'Old chat', 1, 2, 'm');
INSERT INTO ai_messages (id, session_id, role, content, timestamp) VALUES ('m1', 's1', 'assistant', 'hello', 2);
INSERT INTO ai_tool_calls (id, message_id, tool, action, status, start_time, end_time) VALUES
    ('call-open', 'm1', 'Read', 'read', 'running', 5, NULL),
    ('call-ended', 'm1', 'Read', 'read', 'running', 5, 9),
    ('call-done', 'm1', 'Read', 'read', 'success', 5, 9);
)SQL";

class SchemaTest : public WorkspaceTest {};

TEST_F(SchemaTest, FreshFileGetsEveryTableAndMigratesInTheSameOpen) {
    LogCapture logs;
    open_db();
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence'"), 38);
    auto db = raw();
    auto trend = columns_of(db, "xhs_account_trend");
    EXPECT_EQ(trend, (std::vector<std::string>{"id", "xhs_user_id", "nickname", "avatar_url", "desc", "ip_location",
                                               "fans_count", "follows_count", "likes_count", "last_online_time",
                                               "created_at"}));
    EXPECT_TRUE(logs.contains("[DB] migration 022: widened tool_plaza_instances CHECKs to include wechat_channels"));
    EXPECT_TRUE(logs.contains("[DB] migration 023: added ai_messages.attachments"));
    EXPECT_FALSE(logs.contains("added column facebook_accounts.bio"));
    db.exec("INSERT INTO tool_plaza_instances (id, name, tool_type, status, platform, account_source, created_at, "
            "updated_at) VALUES ('w', 'w', 'post_sync', 'idle', 'wechat_channels', 'wechat-channels-vorizevovid', 'c', "
            "'u')");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_tool_plaza%'"), 3);
}

TEST_F(SchemaTest, ReopeningAnUpToDateFileChangesNothing) {
    open_db();
    auto before = count("SELECT COUNT(*) FROM sqlite_master");
    LogCapture logs;
    open_db();
    EXPECT_FALSE(logs.contains("[DB]"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master"), before);
}

TEST_F(SchemaTest, MissingDataFolderFailsWithoutCreatingAnything) {
    auto elsewhere = home_.make_workspace("bare");
    auto db = TaskDatabase::open(TaskDatabase::database_path(elsewhere));
    ASSERT_FALSE(db.has_value());
    EXPECT_FALSE(db.error().message.empty());
    EXPECT_FALSE(std::filesystem::exists(elsewhere / ".rudevezivi"));
}

TEST_F(SchemaTest, CorruptFileGivesAnErrorNotACrash) {
    {
        std::ofstream out(db_file(), std::ios::binary);
        out << std::string(4096, 'x');
    }
    auto db = TaskDatabase::open(db_file());
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().kind, DbErrorKind::Sqlite);
    EXPECT_NE(db.error().message.find("not a database"), std::string::npos) << db.error().message;
}

TEST_F(SchemaTest, OlderReleaseFileIsBroughtUpToDateWithoutLosingRows) {
    raw().exec(older_release_schema);
    LogCapture logs;
    auto db = open_db();

    // Child rows survive the rebuild of their parent table and still cascade from it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM synced_posts WHERE instance_id = 'inst-1'"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM synced_comments WHERE instance_id = 'inst-1'"), 1);
    EXPECT_TRUE(logs.contains("migration 022: widened"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_tool_plaza%'"), 3);
    db.connection().exec("DELETE FROM tool_plaza_instances WHERE id = 'inst-1'");
    EXPECT_EQ(count("SELECT COUNT(*) FROM synced_posts"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM synced_comments"), 0);

    // Columns dropped and added, rows kept.
    auto conn = raw();
    auto trend = columns_of(conn, "xhs_account_trend");
    EXPECT_EQ(std::count(trend.begin(), trend.end(), "note_count"), 0);
    EXPECT_EQ(count("SELECT fans_count FROM xhs_account_trend WHERE xhs_user_id = 'x1'"), 10);
    EXPECT_TRUE(logs.contains("[DB] added column facebook_accounts.bio"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM facebook_accounts WHERE facebook_user_id = 'fb1' AND bio IS NULL"), 1);
    EXPECT_TRUE(logs.contains("migration 023"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_messages WHERE id = 'm1' AND attachments IS NULL"), 1);

    // Schedule modes: repaired, kept or reported.
    for (auto id : {"t-null", "t-empty", "t-fixed"})
        EXPECT_EQ(db.get_task(id)->schedule_mode, std::optional<std::string>("crontab")) << id;
    EXPECT_EQ(db.get_task("t-odd")->schedule_mode, std::optional<std::string>("weekly"));
    EXPECT_EQ(db.get_task("t-now")->schedule_mode, std::nullopt);
    EXPECT_EQ(logs.count("scheduled task t-odd has invalid schedule_mode \"weekly\""), 1);

    // Tool calls cut off by the old exit.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_tool_calls WHERE id = 'call-open' AND status = 'interrupted' AND end_time > "
                    "1000000000000"),
              1);
    EXPECT_EQ(count("SELECT end_time FROM ai_tool_calls WHERE id = 'call-ended' AND status = 'running'"), 9);
    EXPECT_TRUE(logs.contains("[task_database] converged 1 interrupted tool calls"));
}

TEST_F(SchemaTest, PlazaTableWithoutPromptColumnsDefersTheRebuild) {
    raw().exec(R"SQL(
        CREATE TABLE tool_plaza_instances (id TEXT PRIMARY KEY, name TEXT NOT NULL, tool_type TEXT NOT NULL,
            status TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1,
            platform TEXT NOT NULL CHECK(platform IN ('twitter', 'xhs', 'ig', 'douyin', 'tiktok', 'facebook')),
            account_id TEXT, account_source TEXT NOT NULL DEFAULT 'managed-db', created_at TEXT NOT NULL,
            updated_at TEXT NOT NULL);)SQL");
    LogCapture logs;
    auto db = open_db();
    EXPECT_TRUE(logs.contains("[DB] migration 022 deferred"));
    EXPECT_THROW(db.connection().exec("INSERT INTO tool_plaza_instances (id, name, tool_type, status, platform, "
                                      "created_at, updated_at) VALUES ('w', 'w', 'post_sync', 'idle', "
                                      "'wechat_channels', 'c', 'u')"),
                 SQLite::Exception);
}

TEST_F(SchemaTest, ForeignKeysAreEnforcedAfterOpen) {
    auto db = open_db();
    db.connection().exec("INSERT INTO x_oauth_accounts (id, x_user_id, x_username, x_display_name, access_token, "
                         "token_type, scope, authorized_at, created_at, updated_at) VALUES ('a', 'u1', 'n', 'd', 'enc', "
                         "'bearer', 's', 't', 'c', 'u')");
    db.connection().exec("INSERT INTO x_oauth_account_trend (x_user_id, x_username, x_display_name, created_at, "
                         "updated_at) VALUES ('u1', 'n', 'd', 'c', 'u')");
    EXPECT_THROW(db.connection().exec("INSERT INTO x_oauth_account_trend (x_user_id, x_username, x_display_name, "
                                      "created_at, updated_at) VALUES ('nobody', 'n', 'd', 'c', 'u')"),
                 SQLite::Exception);
    EXPECT_THROW(db.connection().exec("INSERT INTO x_oauth_accounts (id, x_user_id, x_username, x_display_name, "
                                      "access_token, token_type, scope, authorized_at, created_at, updated_at) VALUES "
                                      "('b', 'u1', 'n', 'd', 'enc', 'bearer', 's', 't', 'c', 'u')"),
                 SQLite::Exception);
    db.connection().exec("DELETE FROM x_oauth_accounts WHERE x_user_id = 'u1'");
    EXPECT_EQ(count("SELECT COUNT(*) FROM x_oauth_account_trend"), 0);
}

}  // namespace
}  // namespace rudevezivi::task_database::testing

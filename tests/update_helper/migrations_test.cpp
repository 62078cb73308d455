#include "update_helper/migrations.hpp"

#include "support/temp_home.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <string>

namespace rudevezivi::update_helper {
namespace {

// A database as releases before 0.8.3 wrote it: no user_description, a tool-plaza table without
// the prompt-tool columns whose CHECKs know only twitter, xhs and ig.
constexpr const char* old_layout = R"sql(
CREATE TABLE app_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE tasks (id TEXT PRIMARY KEY, name TEXT NOT NULL, total_executions INTEGER NOT NULL DEFAULT 0,
  last_execution_time TEXT, last_execution_status TEXT, next_execution_time TEXT, updated_at TEXT NOT NULL);
CREATE TABLE executions (id TEXT PRIMARY KEY, task_id TEXT NOT NULL REFERENCES tasks(id));
CREATE TABLE tool_plaza_instances (
  id TEXT PRIMARY KEY, name TEXT NOT NULL,
  tool_type TEXT NOT NULL CHECK (tool_type IN ('post_sync', 'butler', 'comment_monitor')),
  status TEXT NOT NULL CHECK (status IN ('idle', 'running', 'paused', 'failed')),
  enabled INTEGER NOT NULL DEFAULT 1,
  platform TEXT NOT NULL CHECK (platform IN ('twitter', 'xhs', 'ig')),
  account_id TEXT,
  account_source TEXT NOT NULL DEFAULT 'managed-db' CHECK (account_source IN ('managed-db', 'x-oauth')),
  sync_range_days INTEGER NOT NULL DEFAULT -1, schedule_mode TEXT NOT NULL DEFAULT 'interval',
  interval_minutes INTEGER NOT NULL DEFAULT 60, last_sync_at TEXT, next_sync_at TEXT,
  total_sync_count INTEGER NOT NULL DEFAULT 0, total_posts_fetched INTEGER NOT NULL DEFAULT 0,
  last_execution_status TEXT, last_execution_output TEXT, sync_cursor TEXT,
  sync_fetched_count INTEGER NOT NULL DEFAULT 0, sync_last_post_published_at TEXT, sync_cycle_start_at TEXT,
  created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
INSERT INTO tool_plaza_instances (id, name, tool_type, status, platform, total_sync_count, created_at, updated_at)
  VALUES ('tp-1', 'Sync X', 'post_sync', 'idle', 'twitter', 7, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');
INSERT INTO tasks VALUES ('stale', 'Stale', 0, '2024-01-02T00:00:00+00:00', 'success', '2024-01-03T00:00:00+00:00', 'x');
INSERT INTO tasks VALUES ('never', 'Never', 0, NULL, NULL, NULL, 'x');
INSERT INTO tasks VALUES ('busy', 'Busy', 2, '2024-01-02T00:00:00+00:00', 'success', NULL, 'x');
INSERT INTO executions VALUES ('e1', 'stale'), ('e2', 'stale'), ('e3', 'never'), ('e4', 'busy');
)sql";

class MigrationsTest : public testing::Test {
protected:
    MigrationsTest() : db_((dir_.path() / "old.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE) {
        db_.exec(old_layout);
    }
    std::int64_t count(const std::string& sql) { return db_.execAndGet(sql).getInt64(); }
    bool accepts_platform(const std::string& platform, const std::string& source) {
        try {
            SQLite::Statement insert(db_,
                                     "INSERT INTO tool_plaza_instances (id, name, tool_type, status, platform, "
                                     "account_source, created_at, updated_at) VALUES (?1, 'n', 'prompt_tool', 'idle', "
                                     "?2, ?3, 'c', 'u')");
            insert.bind(1, "probe-" + platform);
            insert.bind(2, platform);
            insert.bind(3, source);
            insert.exec();
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
    test_support::TempDir dir_;
    SQLite::Database db_;
};

TEST_F(MigrationsTest, BringsOldLayoutUpToDateKeepingRows) {
    ASSERT_TRUE(run_on_startup(db_, *Version::parse("0.12.8"), migrations::all()));

    EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_table_info('tasks') WHERE name = 'user_description'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_table_info('tool_plaza_instances') WHERE name IN "
                    "('prompt_template_id', 'script_path', 'config_json')"),
              3);
    EXPECT_EQ(count("SELECT total_sync_count FROM tool_plaza_instances WHERE id = 'tp-1'"), 7);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'tool_plaza_instances_new'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_tool_plaza_instances_%'"), 3);
    for (auto [platform, source] : {std::pair{"douyin", "douyin-vorizevovid"}, std::pair{"tiktok", "tiktok-vorizevovid"},
                                    std::pair{"facebook", "facebook-vorizevovid"}}) {
        SCOPED_TRACE(platform);
        EXPECT_TRUE(accepts_platform(platform, source));
    }
    EXPECT_FALSE(accepts_platform("myspace", "managed-db"));

    // Executions of tasks that count none are gone; the stale task's fields are cleared.
    EXPECT_EQ(count("SELECT COUNT(*) FROM executions"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE id = 'stale' AND last_execution_time IS NULL AND "
                    "last_execution_status IS NULL AND next_execution_time IS NULL AND updated_at != 'x'"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tasks WHERE id = 'busy' AND last_execution_time IS NOT NULL"), 1);
    EXPECT_EQ(db_.execAndGet("SELECT value FROM app_meta WHERE key = 'last_app_version'").getString(), "0.12.8");
}

TEST_F(MigrationsTest, SecondRunOnAnUpToDateLayoutChangesNothing) {
    ASSERT_TRUE(run_on_startup(db_, *Version::parse("0.12.8"), migrations::all()));
    const auto schema = db_.execAndGet("SELECT group_concat(sql, ';') FROM sqlite_master").getString();
    db_.exec("DELETE FROM app_meta");  // forces every step to run again and find its change present
    ASSERT_TRUE(run_on_startup(db_, *Version::parse("0.12.8"), migrations::all()));
    EXPECT_EQ(db_.execAndGet("SELECT group_concat(sql, ';') FROM sqlite_master").getString(), schema);
}

TEST_F(MigrationsTest, RebuildRestoresForeignKeySetting) {
    for (bool on : {false, true}) {
        SCOPED_TRACE(on);
        db_.exec(on ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
        db_.exec("DROP TABLE IF EXISTS tool_plaza_instances; CREATE TABLE tool_plaza_instances (id TEXT PRIMARY KEY, "
                 "name TEXT NOT NULL, tool_type TEXT NOT NULL, status TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1, "
                 "platform TEXT NOT NULL, account_id TEXT, account_source TEXT NOT NULL DEFAULT 'managed-db', "
                 "sync_range_days INTEGER NOT NULL DEFAULT -1, schedule_mode TEXT NOT NULL DEFAULT 'interval', "
                 "interval_minutes INTEGER NOT NULL DEFAULT 60, last_sync_at TEXT, next_sync_at TEXT, "
                 "total_sync_count INTEGER NOT NULL DEFAULT 0, total_posts_fetched INTEGER NOT NULL DEFAULT 0, "
                 "last_execution_status TEXT, last_execution_output TEXT, sync_cursor TEXT, "
                 "sync_fetched_count INTEGER NOT NULL DEFAULT 0, sync_last_post_published_at TEXT, "
                 "sync_cycle_start_at TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL)");
        ASSERT_TRUE(migrations::v090_add_prompt_tool_support(db_));
        EXPECT_EQ(count("PRAGMA foreign_keys"), on ? 1 : 0);
    }
}

TEST_F(MigrationsTest, FailedCopyLeavesOldTableAndNoHalfBuiltOne) {
    db_.exec("ALTER TABLE tool_plaza_instances DROP COLUMN sync_cursor");  // the copy's SELECT now fails
    auto result = migrations::v090_add_prompt_tool_support(db_);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("sync_cursor"), std::string::npos);
    EXPECT_EQ(count("SELECT COUNT(*) FROM tool_plaza_instances"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'tool_plaza_instances_new'"), 0);
}

}  // namespace
}  // namespace rudevezivi::update_helper

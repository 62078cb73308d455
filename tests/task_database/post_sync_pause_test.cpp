#include "fixture.hpp"

#include <gmock/gmock.h>

namespace rudevezivi::task_database::testing {
namespace {

class PostSyncPauseTest : public WorkspaceTest {
protected:
    void SetUp() override {
        db_.emplace(open_db());
        auto conn = raw();
        // Two post-sync instances of X account "a1", one of "a1" on Xiaohongshu, one of another
        // account, and a butler bound to "a1" that is not post sync.
        conn.exec("INSERT INTO tool_plaza_instances (id, name, tool_type, status, enabled, platform, account_id, "
                  "created_at, updated_at) VALUES "
                  "('old', 'n', 'post_sync', 'running', 1, 'twitter', 'a1', '2025-01-01T00:00:00+00:00', 'u'),"
                  "('new', 'n', 'post_sync', 'idle', 1, 'twitter', 'a1', '2025-02-01T00:00:00+00:00', 'u'),"
                  "('xhs', 'n', 'post_sync', 'idle', 1, 'xhs', 'a1', '2025-03-01T00:00:00+00:00', 'u'),"
                  "('other', 'n', 'post_sync', 'idle', 1, 'twitter', 'b2', '2025-03-01T00:00:00+00:00', 'u'),"
                  "('butler', 'n', 'butler', 'idle', 1, 'twitter', 'a1', '2025-04-01T00:00:00+00:00', 'u')");
        conn.exec("INSERT INTO comment_reply_config (instance_id, enabled, created_at, updated_at) VALUES "
                  "('new', 1, 'c', 'u'), ('other', 1, 'c', 'u')");
    }
    std::string row(const std::string& sql) { return raw().execAndGet(sql).getString(); }

    std::optional<TaskDatabase> db_;
};

TEST_F(PostSyncPauseTest, FindsOnlyThePlatformsPostSyncInstancesOfTheAccountNewestFirst) {
    struct Case {
        PostSyncPlatform platform;
        std::string account;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {PostSyncPlatform::Twitter, "a1", {"new", "old"}},
        {PostSyncPlatform::Xhs, "a1", {"xhs"}},
        {PostSyncPlatform::Ig, "a1", {}},
        {PostSyncPlatform::Twitter, "a1' OR '1'='1", {}},
    };
    for (const auto& c : cases) {
        auto found = db_->get_post_sync_instances_by_account(c.platform, c.account);
        ASSERT_TRUE(found) << found.error().message;
        std::vector<std::string> ids;
        for (const auto& instance : *found)
            ids.push_back(instance.id);
        EXPECT_EQ(ids, c.ids) << c.account << " on " << db_str(c.platform);
    }
    auto found = db_->get_post_sync_instances_by_account(PostSyncPlatform::Twitter, "a1").value();
    EXPECT_EQ(found.back().status, ToolPlazaStatus::Running);
    EXPECT_EQ(found.back().account_id, "a1");
}

TEST_F(PostSyncPauseTest, PausingDisablesTheRowsAndReportsMissingOnes) {
    ASSERT_TRUE(db_->pause_post_sync_instance("new"));
    EXPECT_EQ(row("SELECT status || ':' || enabled FROM tool_plaza_instances WHERE id = 'new'"), "paused:0");
    EXPECT_NE(row("SELECT updated_at FROM tool_plaza_instances WHERE id = 'new'"), "u");
    EXPECT_EQ(row("SELECT status || ':' || enabled FROM tool_plaza_instances WHERE id = 'old'"), "running:1");

    ASSERT_TRUE(db_->pause_comment_reply("new"));
    EXPECT_EQ(row("SELECT enabled FROM comment_reply_config WHERE instance_id = 'new'"), "0");
    EXPECT_EQ(row("SELECT enabled FROM comment_reply_config WHERE instance_id = 'other'"), "1");

    // An instance without a comment-reply row, and ids that match nothing.
    for (auto result : {db_->pause_comment_reply("old"), db_->pause_post_sync_instance("missing"),
                        db_->pause_comment_reply("missing")}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, DbErrorKind::NoRows);
        EXPECT_EQ(result.error().message, "Query returned no rows");
    }
}

}  // namespace
}  // namespace rudevezivi::task_database::testing

#include "../publish/english.hpp"

#include "post_sync/store.hpp"
#include "task_database/task_database.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

namespace rudevezivi::post_sync {
namespace {

using task_database::DbErrorKind;
using task_database::PostSyncConfigInput;
using task_database::PostSyncPlatform;
using task_database::SyncedPost;
using task_database::TaskDatabase;

class StoreTest : public test_support::EnglishTest {
protected:
    void SetUp() override {
        auto opened = TaskDatabase::open(home_.path() / "t.db");
        ASSERT_TRUE(opened) << opened.error().message;
        db_.emplace(std::move(*opened));
    }
    TaskDatabase& db() { return *db_; }
    std::string scalar(const std::string& sql) {
        auto value = db().connection().execAndGet(sql);
        return value.isNull() ? "NULL" : value.getString();
    }
    std::string create(PostSyncPlatform platform, std::optional<std::string> account,
                       std::optional<std::string> source = std::nullopt) {
        PostSyncConfigInput config;
        config.name = "n";
        config.platform = platform;
        config.account_id = std::move(account);
        config.account_source = std::move(source);
        auto created = store::create_tool_plaza_instance(db(), config);
        EXPECT_TRUE(created) << (created ? "" : created.error().message);
        return created ? created->id : "";
    }
    SyncedPost post(const std::string& instance, const std::string& id, std::optional<std::string> posted,
                    std::int64_t comments) {
        SyncedPost p;
        p.id = "row-" + instance.substr(0, 4) + id;
        p.instance_id = instance;
        p.platform = PostSyncPlatform::Twitter;
        p.platform_post_id = id;
        p.content = "c";
        p.posted_at = std::move(posted);
        p.comment_count = comments;
        p.raw_data = "{}";
        p.fetched_at = p.updated_at = "2026-01-01T00:00:00+00:00";
        return p;
    }
    std::optional<TaskDatabase> db_;
};

TEST_F(StoreTest, InstancesAreCreatedOncePerEnabledAccountAndMoveThroughTheirStates) {
    const auto a = create(PostSyncPlatform::WechatChannels, "acc");
    auto row = store::get_tool_plaza_instance(db(), a);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->account_source, "wechat-channels-vorizevovid");
    EXPECT_EQ((*row)->status, task_database::ToolPlazaStatus::Idle);
    EXPECT_FALSE((*row)->next_sync_at || (*row)->sync_cursor || (*row)->sync_cycle_start_at);

    // Same account on any platform: refused while enabled, allowed once paused.
    PostSyncConfigInput again;
    again.platform = PostSyncPlatform::Douyin;
    again.account_id = "acc";
    auto duplicate = store::create_tool_plaza_instance(db(), again);
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().message,
              "A post sync and auto-reply instance already exists for this account and cannot be created again.");
    EXPECT_EQ(duplicate.error().sqlite_code, 19);
    ASSERT_TRUE(store::pause_post_sync_instance(db(), a));
    EXPECT_EQ(scalar("SELECT status || enabled FROM tool_plaza_instances WHERE id = '" + a + "'"), "paused0");
    EXPECT_TRUE(store::create_tool_plaza_instance(db(), again));
    EXPECT_FALSE(create(PostSyncPlatform::Twitter, std::nullopt).empty());
    EXPECT_FALSE(create(PostSyncPlatform::Twitter, "").empty());
    EXPECT_EQ(scalar("SELECT account_source FROM tool_plaza_instances WHERE account_id IS NULL"), "managed-db");

    ASSERT_TRUE(store::resume_post_sync_instance(db(), a));
    EXPECT_EQ(scalar("SELECT status || enabled FROM tool_plaza_instances WHERE id = '" + a + "'"), "idle1");
    for (auto op : {store::pause_post_sync_instance, store::resume_post_sync_instance})
        EXPECT_EQ(op(db(), "missing").error().kind, DbErrorKind::NoRows);
    EXPECT_FALSE(store::set_instance_status(db(), a, "stopped")) << "outside the status check";
    ASSERT_TRUE(store::update_instance_after_sync(db(), a, 10, "success", "{}"));
    ASSERT_TRUE(store::update_instance_after_sync(db(), a, 5, "partial", std::nullopt));
    EXPECT_EQ(scalar("SELECT total_sync_count || '/' || total_posts_fetched || '/' || last_execution_status FROM "
                     "tool_plaza_instances WHERE id = '" + a + "'"),
              "2/15/partial");
    auto list = store::get_tool_plaza_instances(db(), task_database::ToolPlazaToolType::PostSync);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 4u);
}

TEST_F(StoreTest, PromptToolScriptPathsAndConfigurationsAreChecked) {
    const std::pair<const char*, bool> paths[] = {
        {"tool_scripts/report.py", true},  {"tool_scripts/.py", true},         {"scripts/report.py", false},
        {"tool_scripts/report.sh", false}, {"tool_scripts//report.py", false}, {"tool_scripts/../report.py", false},
        {"tool_scripts/a..b.py", false},
    };
    for (const auto& [path, ok] : paths) {
        auto created = store::create_prompt_tool_instance(db(), "p", "tpl", PostSyncPlatform::Xhs, path, "{}", 60);
        EXPECT_EQ(created.has_value(), ok) << path;
        if (!ok)
            EXPECT_EQ(created.error().message, std::string("Invalid script_path format: ") + path);
    }
    for (const auto& [config, ok] : {std::pair{"", false}, {"{", false}, {"null", true}, {"3", true}, {"[]", true}}) {
        auto created = store::create_prompt_tool_instance(db(), "p", "t", PostSyncPlatform::Xhs, "tool_scripts/a.py",
                                                          config, 5);
        EXPECT_EQ(created.has_value(), ok) << config;
        if (created)
            EXPECT_EQ(created->config_json, config);
    }
}

TEST_F(StoreTest, PostsAreUpsertedPerInstanceAndFlaggedForComments) {
    const auto a = create(PostSyncPlatform::Twitter, "a");
    const auto b = create(PostSyncPlatform::Twitter, "b");
    EXPECT_EQ(store::upsert_synced_post(db(), post(a, "p1", "2026-01-02T00:00:00+00:00", 1)), true);
    auto changed = post(a, "p1", std::nullopt, 4);
    changed.id = "other";
    changed.content.reset();
    changed.fetched_at = "2027-01-01T00:00:00+00:00";
    EXPECT_EQ(store::upsert_synced_post(db(), changed), false);
    EXPECT_EQ(scalar("SELECT id || '|' || fetched_at || '|' || coalesce(content, 'NULL') || '|' || comment_count FROM "
                     "synced_posts WHERE instance_id = '" + a + "'"),
              "row-" + a.substr(0, 4) + "p1|2026-01-01T00:00:00+00:00|NULL|4");
    EXPECT_EQ(store::upsert_synced_post(db(), post(b, "p1", std::nullopt, 0)), true) << "one row per instance";
    EXPECT_FALSE(store::upsert_synced_post(db(), post("nope", "p1", std::nullopt, 0))) << "foreign key";

    ASSERT_TRUE(store::upsert_synced_post(db(), post(a, "p2", "2026-01-03T00:00:00+00:00", 0)));
    ASSERT_TRUE(store::upsert_synced_post(db(), post(a, "p3", "2026-01-01T00:00:00+00:00", 0)));
    auto page = store::get_synced_posts(db(), a, 2, 0);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 2u);
    EXPECT_EQ((*page)[0].platform_post_id, "p2");
    EXPECT_EQ((*page)[1].platform_post_id, "p3");
    EXPECT_EQ(store::get_synced_posts(db(), a, 2, 2)->at(0).platform_post_id, "p1") << "no date goes last";
    EXPECT_EQ(*store::get_synced_posts_count(db(), a), 3);

    // The comment schedule: a new post is queued at once; a changed count re-queues, keeping the time.
    ASSERT_TRUE(store::mark_comment_sync_needed(db(), a, "p1", 4));
    const auto state = "SELECT last_seen_comment_count || '/' || needs_fetch FROM comment_sync_state WHERE post_id = "
                       "'p1' AND instance_id = '" + a + "'";
    EXPECT_EQ(scalar(state), "4/1");
    db().connection().exec("UPDATE comment_sync_state SET needs_fetch = 0, next_check_at = 'T0'");
    ASSERT_TRUE(store::mark_comment_sync_needed(db(), a, "p1", 4));
    EXPECT_EQ(scalar(state), "4/0") << "same count: nothing to fetch";
    ASSERT_TRUE(store::mark_comment_sync_needed(db(), a, "p1", 2));
    EXPECT_EQ(scalar(state), "4/1");
    EXPECT_EQ(scalar("SELECT next_check_at FROM comment_sync_state WHERE post_id = 'p1'"), "T0");

    // Switching the module on seeds the rest newest first, a minute apart; pause keeps the rows.
    auto config = store::enable_comment_reply(db(), a, "be nice");
    ASSERT_TRUE(config);
    EXPECT_TRUE(config->enabled);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM comment_sync_state WHERE instance_id = '" + a + "'"), "3");
    EXPECT_LT(scalar("SELECT next_check_at FROM comment_sync_state WHERE post_id = 'p2'"),
              scalar("SELECT next_check_at FROM comment_sync_state WHERE post_id = 'p3'"));
    ASSERT_TRUE(store::pause_comment_reply(db(), a));
    EXPECT_EQ(store::get_comment_reply_config(db(), a).value()->enabled, false);
    EXPECT_EQ(store::pause_comment_reply(db(), b).error().kind, DbErrorKind::NoRows);
    ASSERT_TRUE(store::update_comment_reply(db(), a, "shorter"));
    EXPECT_EQ(store::get_comment_reply_config(db(), a).value()->ai_reply_requirement, "shorter");

    // Runs: opened "running", closed with their counts; deleting the instance takes everything.
    auto run = store::create_post_sync_execution(db(), a);
    ASSERT_TRUE(run);
    ASSERT_TRUE(store::complete_post_sync_execution(db(), run->id, "partial", 12, 5, 7, "oops", "{}"));
    auto runs = store::get_post_sync_executions(db(), a, 1);
    ASSERT_TRUE(runs && runs->size() == 1);
    EXPECT_EQ((*runs)[0].status, "partial");
    EXPECT_EQ((*runs)[0].posts_updated, 7);
    EXPECT_TRUE((*runs)[0].ended_at);
    EXPECT_FALSE(store::complete_post_sync_execution(db(), run->id, "bogus", 0, 0, 0, std::nullopt, std::nullopt));
    db().connection().exec("INSERT INTO synced_comments (instance_id, post_id, platform_comment_id, content, fetched_at, "
                           "status) VALUES ('" + a + "', 'p1', 'c1', 'hi', 'T1', 'failed'), ('" + a +
                           "', 'p1', 'c2', 'yo', 'T2', 'pending')");
    auto counts = store::get_synced_comment_counts(db(), a);
    EXPECT_EQ((std::array{counts->all, counts->pending, counts->failed}), (std::array<std::int64_t, 3>{2, 1, 1}));
    EXPECT_EQ(*store::retry_failed_comment_replies(db(), a), 1);
    EXPECT_EQ(store::list_synced_comments(db(), a, "pending", 20, 0)->size(), 2u);
    EXPECT_EQ(store::list_synced_comments(db(), a, "nope", 20, 0)->size(), 0u);
    EXPECT_EQ(*store::delete_tool_plaza_instance(db(), a), true);
    for (const char* table : {"synced_posts", "post_sync_executions", "comment_sync_state", "comment_reply_config",
                              "synced_comments"})
        EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + table + " WHERE instance_id = '" + a + "'"), "0")
            << table;
}

TEST_F(StoreTest, RecoveryClosesRunsLeftOpen) {
    const auto a = create(PostSyncPlatform::Twitter, "a");
    EXPECT_TRUE(store::recover_stuck_post_sync_instances(db())->empty());
    auto run = store::create_post_sync_execution(db(), a);
    ASSERT_TRUE(run && store::set_instance_status(db(), a, "running"));
    db().connection().exec("UPDATE post_sync_executions SET error_message = 'kept'");
    auto recovered = store::recover_stuck_post_sync_instances(db());
    ASSERT_TRUE(recovered);
    EXPECT_EQ(*recovered, std::vector<std::string>{a});
    EXPECT_EQ(scalar("SELECT status || '|' || error_message || '|' || (ended_at IS NOT NULL) FROM post_sync_executions"),
              "failure|kept|1");
    EXPECT_EQ(scalar("SELECT status FROM tool_plaza_instances WHERE id = '" + a + "'"), "idle");
}

}  // namespace
}  // namespace rudevezivi::post_sync

namespace rudevezivi::post_sync {
namespace {

class CommentStoreTest : public StoreTest {};

TEST_F(CommentStoreTest, XiaohongshuGateHoldsBackPostsWithoutABody) {
    const auto a = create(PostSyncPlatform::Xhs, "a");
    struct Case {
        const char* post;
        const char* platform;
        std::optional<std::string> content;
        bool ready;
    };
    const Case cases[] = {
        {"x1", "twitter", std::nullopt, true},        {"h1", "xhs", "Title", false},
        {"h2", "xhs", "Title\n\n", false},            {"h3", "xhs", "Title\n\n   ", false},
        {"h4", "xhs", "Title\n\nword", true},         {"h5", "xhs", "Title\n\n\n", true},
        {"gone", nullptr, std::nullopt, true},
    };
    for (const auto& c : cases) {
        if (c.platform) {
            auto p = post(a, c.post, std::nullopt, 0);
            p.platform = *task_database::platform_from_db_str(c.platform);
            p.content = c.content;
            ASSERT_TRUE(store::upsert_synced_post(db(), p));
        }
        ASSERT_TRUE(store::insert_synced_comment(db(), {a, c.post, std::string("c-") + c.post, std::nullopt, "hi", std::nullopt, std::nullopt}));
    }
    EXPECT_EQ(store::insert_synced_comment(db(), {a, "other", "c-x1", std::nullopt, "again", std::nullopt, std::nullopt}),
              false);
    auto pending = store::get_pending_comments_with_post(db(), a, 50);
    ASSERT_TRUE(pending) << pending.error().message;
    std::vector<std::string> offered;
    for (const auto& c : *pending)
        offered.push_back(c.post_id);
    std::vector<std::string> expected;
    for (const auto& c : cases)
        if (c.ready)
            expected.push_back(c.post);
    std::sort(offered.begin(), offered.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(offered, expected);
    EXPECT_EQ(*store::count_pending_comments_for_reply(db(), a), 4);
    EXPECT_EQ(*store::count_pending_comments_for_reply_raw(db(), a), 7);

    // The gated posts are queued again once their rows are idle; rows already queued stay as they are.
    for (const char* p : {"h1", "h2"})
        ASSERT_TRUE(store::mark_comment_sync_needed(db(), a, p, 0));
    db().connection().exec("UPDATE comment_sync_state SET needs_fetch = 0, fetch_error_count = 2 WHERE post_id = 'h1'");
    auto again = store::reactivate_xhs_gated_comment_sync_states(db(), a);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 2u) << "h1 (idle row) and h3 (no row)";
    EXPECT_EQ(scalar("SELECT needs_fetch || '/' || fetch_error_count FROM comment_sync_state WHERE post_id = 'h1'"), "1/0");

    // Replies and statuses: the no-rows error for an unknown comment, the check for an unknown status.
    ASSERT_TRUE(store::mark_comment_replied(db(), a, "c-x1", "thanks", "r1"));
    EXPECT_EQ(store::mark_comment_replied(db(), a, "nope", "x", std::nullopt).error().kind, DbErrorKind::NoRows);
    EXPECT_FALSE(store::update_comment_status_by_platform_id(db(), a, "c-h4", "lost", std::nullopt));
    ASSERT_TRUE(store::update_comment_status_by_platform_id(db(), a, "c-h4", "skipped", "not relevant"));
    EXPECT_EQ(*store::count_pending_comments_for_reply(db(), a), 2);
}

TEST_F(CommentStoreTest, DueRowsAndTheirOutcomes) {
    const auto a = create(PostSyncPlatform::Twitter, "a");
    ASSERT_TRUE(store::upsert_synced_post(db(), post(a, "p1", std::nullopt, 7)));
    ASSERT_TRUE(store::mark_comment_sync_needed(db(), a, "p1", 7));
    ASSERT_TRUE(store::mark_comment_sync_needed(db(), a, "missing", 3));
    db().connection().exec("UPDATE comment_sync_state SET next_check_at = '2026-01-01T00:00:01+00:00' WHERE post_id = 'p1'");
    db().connection().exec("UPDATE comment_sync_state SET next_check_at = '2026-01-01T00:00:02+00:00' WHERE post_id = 'missing'");
    EXPECT_FALSE(store::get_due_comment_sync_state(db(), a, "2026-01-01T00:00:00+00:00").value());
    auto due = store::get_due_comment_sync_state(db(), a, "2026-01-01T00:00:01+00:00").value();
    ASSERT_TRUE(due);
    EXPECT_EQ(due->first.post_id, "p1");
    EXPECT_EQ(due->second, 7);
    ASSERT_TRUE(store::retry_comment_sync_state(db(), due->first.id, "2026-01-01T00:01:00+00:00", "timeout"));
    ASSERT_TRUE(store::retry_comment_sync_state(db(), due->first.id, "2026-01-01T00:02:00+00:00", std::nullopt));
    EXPECT_EQ(scalar("SELECT last_fetch_error || '/' || fetch_error_count || '/' || needs_fetch FROM comment_sync_state "
                     "WHERE post_id = 'p1'"),
              "timeout/2/1");
    auto next = store::get_due_comment_sync_state(db(), a, "2026-01-01T00:00:30+00:00").value();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->first.post_id, "missing");
    EXPECT_EQ(next->second, 0) << "no post row";
    ASSERT_TRUE(store::update_comment_sync_state(db(), due->first.id, 9, "cur", true, "2026-01-02T00:00:00+00:00"));
    EXPECT_EQ(scalar("SELECT last_seen_comment_count || '/' || comment_cursor || '/' || has_history || '/' || needs_fetch "
                     "|| '/' || fetch_error_count || '/' || coalesce(last_fetch_error, 'NULL') FROM comment_sync_state "
                     "WHERE post_id = 'p1'"),
              "9/cur/1/0/0/NULL");

    // Only enabled configurations of enabled post-sync instances are active.
    ASSERT_TRUE(store::enable_comment_reply(db(), a, "r"));
    EXPECT_EQ(store::get_active_comment_reply_instances(db())->size(), 1u);
    ASSERT_TRUE(store::pause_post_sync_instance(db(), a));
    EXPECT_TRUE(store::get_active_comment_reply_instances(db())->empty());

    // Legacy shadow tasks go at start-up.
    db().connection().exec("INSERT INTO tasks (id, name, description, type, status, script_path, created_at, updated_at) "
                           "VALUES ('comment-reply-1', 'n', 'd', 'immediate', 'idle', '', 'T', 'T'), "
                           "('comment-reply-2', 'n', 'd', 'immediate', 'idle', '', 'T', 'T'), "
                           "('keep', 'n', 'd', 'immediate', 'idle', '', 'T', 'T')");
    EXPECT_EQ(*store::cleanup_legacy_comment_reply_shadow_tasks(db()), 2u);
    EXPECT_EQ(scalar("SELECT group_concat(id) FROM tasks"), "keep");
    EXPECT_EQ(*store::cleanup_legacy_comment_reply_shadow_tasks(db()), 0u);
}

}  // namespace
}  // namespace rudevezivi::post_sync

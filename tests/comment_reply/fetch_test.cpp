// The comment fetch of one post against a running bridge and a scripted extension.
#include "../publish/english.hpp"

#include "comment_reply/comment_reply.hpp"
#include "post_sync/store.hpp"
#include "runtime/runtime.hpp"
#include "services/local_bridge/bridge.hpp"
#include "services/local_bridge/config.hpp"
#include "support/scripted_extension.hpp"
#include "task_database/task_database.hpp"
#include "task_database/time_text.hpp"
#include "util/time.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace rudevezivi::comment_reply {
namespace {

namespace asio = boost::asio;
namespace bridge = services::local_bridge::bridge;
namespace store = post_sync::store;
using task_database::TaskDatabase;
using test_support::Reaction;
using util::Json;

template <class T>
T run(asio::awaitable<T> task) {
    return asio::co_spawn(runtime::Runtime::global().executor(), std::move(task), asio::use_future).get();
}

Reaction reply(Json payload) {
    Reaction r;
    r.payload = std::move(payload);
    return r;
}

Json sph_page(std::vector<std::string> ids, const std::string& cursor) {
    Json comments = Json::array();
    for (const auto& id : ids)
        comments.push_back({{"commentId", id}, {"nickname", "n" + id}, {"content", "text " + id},
                            {"createdAt", 1700000000}, {"likeCount", 0},
                            {"replies", Json::array({{{"commentId", id + "-r"}, {"content", "sub"},
                                                      {"createdAt", 1700000001}, {"likeCount", 0}}})}});
    return Json{{"comments", comments}, {"totalCount", 9}, {"hasMore", !cursor.empty()}, {"cursor", cursor}};
}

class CommentFetchTest : public test_support::EnglishTest {
protected:
    void SetUp() override {
        services::local_bridge::config::Config cfg;
        cfg.ws.listen = {{"127.0.0.1", 0, true}};
        cfg.rest.listen = {{"127.0.0.1", 0, true}};
        auto started = run(bridge::start_with_cfg(nullptr, cfg, home_.path() / "tasks"));
        ASSERT_TRUE(started) << started.error().text();
        auto opened = TaskDatabase::open(home_.path() / "t.db");
        ASSERT_TRUE(opened) << opened.error().message;
        database_ = unified_timer::SharedTaskDatabase::own(std::move(*opened));
    }
    void TearDown() override {
        extensions_.clear();
        run(bridge::stop());
    }
    test_support::ScriptedExtension& connect(std::string id = "ext-1") {
        test_support::InstanceScript script;
        script.instance_id = std::move(id);
        script.rest_port = bridge::current()->rest_port();
        auto started = test_support::ScriptedExtension::start(runtime::Runtime::global().executor(),
                                                              bridge::current()->ws_port(), std::move(script));
        EXPECT_TRUE(started) << (started ? "" : started.error());
        extensions_.push_back(std::move(*started));
        return *extensions_.back();
    }
    template <class F>
    auto db(F fn) {
        auto result = run(database_->run("test", std::move(fn)));
        EXPECT_TRUE(result) << (result ? "" : result.error());
        return *result;
    }
    // An instance with one synced post queued for a fetch.
    task_database::ToolPlazaInstance prepare(task_database::PostSyncPlatform platform, std::string raw) {
        return db([platform, raw](TaskDatabase& d) -> task_database::DbResult<task_database::ToolPlazaInstance> {
            task_database::PostSyncConfigInput config;
            config.name = "n";
            config.platform = platform;
            config.account_id = "acc";
            auto created = store::create_tool_plaza_instance(d, config);
            if (!created)
                return created;
            task_database::SyncedPost post;
            post.id = "row-1";
            post.instance_id = created->id;
            post.platform = platform;
            post.platform_post_id = "p1";
            post.content = "title";
            post.comment_count = 4;
            post.raw_data = raw;
            post.fetched_at = post.updated_at = "2026-01-01T00:00:00+00:00";
            if (auto stored = store::upsert_synced_post(d, post); !stored)
                return std::unexpected(stored.error());
            if (auto marked = store::mark_comment_sync_needed(d, created->id, "p1", 4); !marked)
                return std::unexpected(marked.error());
            return created;
        });
    }
    store::CommentSyncState due(const std::string& instance) {
        auto row = db([instance](TaskDatabase& d) {
            return store::get_due_comment_sync_state(d, instance, "9999-01-01T00:00:00+00:00");
        });
        EXPECT_TRUE(row.has_value());
        return row ? row->first : store::CommentSyncState{};
    }
    std::string scalar(const std::string& sql) {
        return db([sql](TaskDatabase& d) -> task_database::DbResult<std::string> {
            auto value = d.connection().execAndGet(sql);
            return value.isNull() ? std::string("NULL") : value.getString();
        });
    }
    util::Result<std::uint64_t> fetch(const task_database::ToolPlazaInstance& instance,
                                      const store::CommentSyncState& row, std::string bridge_instance = "ext-1") {
        CommentFetchExecutor executor(Env{home_.path(), database_, nullptr});
        executor.pacing.pace = std::chrono::milliseconds(1);
        services::vorizevovid::VorizEvovidClient client(3000);
        return run(executor.process_one_post(instance, client, row, 4, bridge_instance, "acc"));
    }

    std::shared_ptr<unified_timer::SharedTaskDatabase> database_;
    std::vector<std::unique_ptr<test_support::ScriptedExtension>> extensions_;
};

TEST_F(CommentFetchTest, FirstFetchReadsEveryPageLaterOnesStopAtStoredComments) {
    auto& ext = connect();
    ext.set_answer_when("command.query_sph_comment_list", {{"cursor", ""}}, reply(sph_page({"a", "b"}, "k2")));
    ext.set_answer_when("command.query_sph_comment_list", {{"cursor", "k2"}}, reply(sph_page({"c"}, "")));
    const auto instance = prepare(task_database::PostSyncPlatform::WechatChannels, "{}");
    auto first = fetch(instance, due(instance.id));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, 6u);  // three comments, each with one reply
    EXPECT_EQ(ext.requests("command.query_sph_comment_list").size(), 2u);
    EXPECT_EQ(scalar("SELECT group_concat(platform_comment_id || '=' || coalesce(raw_data, '-'), ' ') FROM (SELECT * "
                     "FROM synced_comments ORDER BY platform_comment_id)"),
              "a=- a-r={\"parent_comment_id\":\"a\"} b=- b-r={\"parent_comment_id\":\"b\"} c=- "
              "c-r={\"parent_comment_id\":\"c\"}");
    EXPECT_EQ(scalar("SELECT needs_fetch || '|' || has_history || '|' || last_seen_comment_count || '|' || "
                     "coalesce(comment_cursor, 'NULL') FROM comment_sync_state"),
              "0|1|6|k2");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM synced_comments WHERE status = 'pending'"), "6");

    // Queued again: the first page holds only stored comments, so the second is not read.
    db([id = instance.id](TaskDatabase& d) {
        return store::mark_comment_sync_needed(d, id, "p1", 9);
    });
    db([](TaskDatabase& d) -> task_database::DbResult<void> {
        d.connection().exec("UPDATE comment_sync_state SET next_check_at = '2000-01-01T00:00:00+00:00'");
        return {};
    });
    auto again = fetch(instance, due(instance.id));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, 0u);
    EXPECT_EQ(ext.requests("command.query_sph_comment_list").size(), 3u);
}

TEST_F(CommentFetchTest, XiaohongshuNotesNeedTheirTokenAndGetTheirTextFromTheFeed) {
    auto& ext = connect();
    ext.set_answer("command.xhs_get_note_comments",
                   reply(Json{{"comments", Json::array({{{"id", "x1"}, {"content", "nice"}}})}, {"has_more", false}}));
    ext.set_answer("command.query_xhs_feed",
                   reply(Json{{"data", {{"items", Json::array({{{"note_card", {{"desc", "The body"}}}}})}}}}));
    struct Case {
        std::string raw;
        bool fetched;
    };
    const std::vector<Case> cases = {
        {"{}", false},
        {"not json", false},
        {R"({"xsec_token": "tok-1", "display_title": "Green tea"})", true},
    };
    std::size_t asked = 0;
    for (const auto& c : cases) {
        db([](TaskDatabase& d) -> task_database::DbResult<void> {
            d.connection().exec("DELETE FROM tool_plaza_instances");
            return {};
        });
        const auto instance = prepare(task_database::PostSyncPlatform::Xhs, c.raw);
        auto result = fetch(instance, due(instance.id));
        EXPECT_EQ(result.has_value(), c.fetched) << c.raw << " " << (result ? "" : result.error());
        const auto requests = ext.requests("command.xhs_get_note_comments");
        if (c.fetched) {
            ASSERT_EQ(requests.size(), asked + 1);
            EXPECT_NE(requests.back().dump().find("tok-1"), std::string::npos) << requests.back().dump();
            // The stored title had no text: the feed's text completes it.
            EXPECT_EQ(scalar("SELECT content FROM synced_posts"), "Green tea\n\nThe body");
            EXPECT_EQ(ext.requests("command.query_xhs_feed").size(), 1u);
        } else {
            EXPECT_EQ(requests.size(), asked) << c.raw;
            EXPECT_TRUE(ext.requests("command.query_xhs_feed").empty());
            EXPECT_NE(result.error().find("xsec_token"), std::string::npos) << result.error();
        }
        asked = requests.size();
    }

    // A feed that fails defers the note two hours without reading its comments.
    auto& other = connect("ext-2");
    Reaction refused;
    refused.kind = Reaction::Kind::Error;
    refused.code = "E_TOKEN";
    refused.message = "token expired";
    other.set_answer("command.query_xhs_feed", refused);
    db([](TaskDatabase& d) -> task_database::DbResult<void> {
        d.connection().exec("DELETE FROM tool_plaza_instances");
        return {};
    });
    const auto instance = prepare(task_database::PostSyncPlatform::Xhs, R"({"xsec_token": "tok-2"})");
    auto deferred = fetch(instance, due(instance.id), "ext-2");
    ASSERT_TRUE(deferred) << deferred.error();
    EXPECT_EQ(*deferred, 0u);
    EXPECT_EQ(other.requests("command.query_xhs_feed").size(), 1u);
    EXPECT_TRUE(other.requests("command.xhs_get_note_comments").empty());
    EXPECT_EQ(scalar("SELECT needs_fetch || '|' || fetch_error_count || '|' || (next_check_at > '" +
                     task_database::format_rfc3339(util::Clock::now() + std::chrono::minutes(110)) +
                     "') || '|' || instr(last_fetch_error, 'feed failed') FROM comment_sync_state"),
              "1|1|1|1");
    EXPECT_EQ(scalar("SELECT content FROM synced_posts"), "title");
}

}  // namespace
}  // namespace rudevezivi::comment_reply

#include "fixture.hpp"
#include "util/time.hpp"

#include <gmock/gmock.h>

namespace rudevezivi::task_database::testing {
namespace {

using util::Json;

class MediaTest : public WorkspaceTest {
protected:
    MediaTest() : db_(open_db()) {}
    void row(const std::string& id, const std::string& entry, const std::string& status, const char* metadata,
             std::int64_t created = 100, const std::string& source = "project-1") {
        SQLite::Statement insert(db_.connection(),
                                 "INSERT INTO media_generations (id, entry, type, source_text, status, progress, "
                                 "metadata, created_at, updated_at) VALUES (?1, ?2, 'video', ?3, ?4, 0, ?5, ?6, ?6)");
        insert.bind(1, id);
        insert.bind(2, entry);
        insert.bind(3, source);
        insert.bind(4, status);
        if (metadata)
            insert.bind(5, metadata);
        else
            insert.bind(5);
        insert.bind(6, static_cast<std::int64_t>(created));
        insert.exec();
    }
    std::string status_of(const std::string& id) { return db_.get_media_record(id).value()->status; }
    TaskDatabase db_;
};

TEST_F(MediaTest, CreateUpdateAndReadBack) {
    ASSERT_TRUE(db_.create_media_record({"m1", MediaEntry::Tts, MediaType::Audio, "hello", std::nullopt, "p",
                                         std::nullopt, Json{{"params", {{"speed", 1}}}}}));
    auto fresh = db_.get_media_record("m1").value().value();
    EXPECT_EQ(fresh.status, "pending");
    EXPECT_EQ(fresh.entry, "tts");
    EXPECT_EQ(fresh.progress, 0.0);
    EXPECT_EQ(fresh.created_at, fresh.updated_at);
    EXPECT_EQ(fresh.metadata, (Json{{"params", {{"speed", 1}}}}));

    UpdateMediaRecordInput update;
    update.status = MediaStatus::Running;
    update.progress = 0.5;
    update.metadata = Json{{"stage", "x"}};
    ASSERT_TRUE(db_.update_media_record("m1", update));
    auto updated = db_.get_media_record("m1").value().value();
    EXPECT_EQ(updated.status, "running");
    EXPECT_EQ(updated.progress, 0.5);
    EXPECT_EQ(updated.metadata, (Json{{"stage", "x"}}));
    EXPECT_EQ(updated.provider, "p");
    ASSERT_TRUE(db_.update_media_record("unknown", {}));
    EXPECT_EQ(db_.get_media_record("unknown").value(), std::nullopt);
    EXPECT_FALSE(db_.create_media_record({"m1", MediaEntry::Tts, MediaType::Audio, "", {}, {}, {}, {}}).has_value());

    raw().exec("UPDATE media_generations SET metadata = 'not json' WHERE id = 'm1'");
    EXPECT_FALSE(db_.get_media_record("m1").value()->metadata);
    Json json = *db_.get_media_record("m1").value();
    EXPECT_EQ(json.begin().key(), "id");
    EXPECT_TRUE(json["metadata"].is_null());
}

TEST_F(MediaTest, ListingFiltersAndCaps) {
    SQLite::Transaction batch(db_.connection());
    for (int i = 0; i < 210; ++i)
        row("r" + std::to_string(i), i % 2 ? "generate" : "tts", i % 3 ? "completed" : "failed", nullptr, i);
    batch.commit();
    EXPECT_EQ(db_.list_media_records({})->size(), 50u);
    EXPECT_EQ(db_.list_media_records({{}, {}, 500})->size(), 200u);
    EXPECT_EQ(db_.list_media_records({{}, {}, 0})->size(), 0u);
    auto both = db_.list_media_records({"generate", "failed", 200}).value();
    for (const auto& r : both)
        EXPECT_TRUE(r.entry == "generate" && r.status == "failed");
    EXPECT_EQ(both.size(), 35u);
    EXPECT_EQ(both.front().created_at, 207);
    EXPECT_TRUE(db_.list_media_records({" generate", {}, {}})->empty());
}

TEST_F(MediaTest, StartupRecoveryAndBatchHandling) {
    row("tts", "tts", "running", nullptr);
    row("gen", "generate", "running", nullptr);
    row("pending", "generate", "pending", nullptr);
    row("batch", "video_gen", "running", R"({"stage":"video","projectId":"p1"})");
    row("clip", "video_gen", "running", R"({"stage":"clip"})");
    row("numeric", "video_gen", "running", R"({"stage":1})");
    row("broken", "video_gen", "running", "{");
    EXPECT_EQ(db_.recover_stuck_media_generations("interrupted").value(), 2);
    EXPECT_EQ(db_.get_media_record("gen").value()->error, "interrupted");
    EXPECT_THAT(*db_.get_media_record("tts").value()->error, ::testing::Not(::testing::Eq("interrupted")));
    EXPECT_EQ(status_of("pending"), "pending");
    EXPECT_EQ(status_of("batch"), "running");

    EXPECT_EQ(db_.cancel_running_animation_batches("restarted").value(), 1);
    EXPECT_EQ(status_of("batch"), "cancelled");
    for (auto id : {"clip", "numeric", "broken"})
        EXPECT_EQ(status_of(id), "running") << id;
}

TEST_F(MediaTest, SupersedingKeepsTheNewBatchAndOtherProjects) {
    row("new", "video_gen", "running", R"({"stage":"video","projectId":"p1"})");
    row("old", "video_gen", "running", R"({"stage":"video","projectId":"p1"})");
    row("other", "video_gen", "running", R"({"stage":"video","projectId":"p2"})");
    row("no-project", "video_gen", "running", R"({"stage":"video"})");
    EXPECT_EQ(db_.supersede_running_animation_batches("p1", "new", "superseded").value(), 1);
    EXPECT_EQ(status_of("new"), "running");
    EXPECT_EQ(status_of("old"), "cancelled");
    EXPECT_EQ(status_of("other"), "running");
    EXPECT_EQ(status_of("no-project"), "running");
}

TEST_F(MediaTest, BatchCandidatesAndSourceReferences) {
    row("running", "video_gen", "running", R"({"stage":"video"})", 10);
    row("cancelled-late", "video_gen", "cancelled", R"({"stage":"video"})", 50);
    row("failed-early", "video_gen", "failed", R"({"stage":"video"})", 5);
    row("completed", "video_gen", "completed", R"({"stage":"video"})", 60);
    auto candidates = db_.animation_video_batch_candidates("project-1", 20).value();
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].id, "running");
    EXPECT_EQ(candidates[1].id, "cancelled-late");
    EXPECT_TRUE(db_.animation_video_batch_uses_source("project-1").value());
    EXPECT_FALSE(db_.animation_video_batch_uses_source("project-2").value());

    row("t1", "extract_transcript", "completed", R"({"source_id":42})");
    row("t2", "generate", "completed", R"({"source_id":"src"})");
    EXPECT_FALSE(db_.extract_transcript_references_source("42").value());
    EXPECT_FALSE(db_.extract_transcript_references_source("src").value());
    row("t3", "extract_transcript", "completed", R"({"source_id":"src"})");
    EXPECT_TRUE(db_.extract_transcript_references_source("src").value());
    EXPECT_EQ(db_.list_media_refs_raw_by_entry("extract_transcript")->size(), 2u);
}

class MonetizeTest : public WorkspaceTest {
protected:
    MonetizeTest() : db_(open_db()) {}
    MonetizeTaskInput input(Json plan, std::string prompt_id = "") {
        return MonetizeTaskInput{"task", "src", std::move(prompt_id), Json::object(), Json::object(), std::move(plan)};
    }
    TaskDatabase db_;
};

TEST_F(MonetizeTest, RecordsRoundTripAndMissingRowsAreAbsent) {
    auto source = db_.create_monetize_source("src", "Title", "Body").value();
    EXPECT_EQ(db_.get_monetize_source("src").value()->created_at, source.created_at);
    EXPECT_EQ(db_.get_monetize_source("nope").value(), std::nullopt);
    ASSERT_TRUE(db_.create_monetize_prompt("p1", "Method", "Prompt"));
    ASSERT_TRUE(db_.update_monetize_prompt("unknown", "x", "y"));
    EXPECT_EQ(db_.list_monetize_prompts()->size(), 1u);
    auto task = db_.create_monetize_task("t1", input(Json{{"segments", Json::array()}})).value();
    EXPECT_EQ(task.status, "draft");
    auto missing = db_.update_monetize_task("nope", input(Json::object()));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "Query returned no rows");
    ASSERT_TRUE(db_.set_monetize_task_status("nope", "running"));

    raw().exec("UPDATE monetize_tasks SET publish_config = 'oops' WHERE id = 't1'");
    auto reread = db_.get_monetize_task("t1").value().value();
    EXPECT_EQ(reread.publish_config, Json::object());
    EXPECT_EQ(reread.name, "task");
}

TEST_F(MonetizeTest, UpdateWithoutEpisodesKeepsAStoredPlan) {
    const Json two{{"segments", Json::array({1, 2})}};
    ASSERT_TRUE(db_.create_monetize_task("t1", input(two)));
    for (const Json& empty : {Json::object(), Json{{"segments", Json::array()}}}) {
        ASSERT_TRUE(db_.update_monetize_task("t1", input(empty)));
        EXPECT_EQ(db_.get_monetize_task("t1").value()->segment_plan, two);
    }
    const Json one{{"segments", Json::array({9})}};
    ASSERT_TRUE(db_.update_monetize_task("t1", input(one)));
    EXPECT_EQ(db_.get_monetize_task("t1").value()->segment_plan, one);
}

TEST_F(MonetizeTest, AbandonedDraftsAndOrphansFollowTheirRules) {
    ASSERT_TRUE(db_.create_monetize_source("src", "", ""));
    ASSERT_TRUE(db_.create_monetize_task("planned", input(Json::object(), "p1")));
    ASSERT_TRUE(db_.create_monetize_task("spaces", input(Json::object(), "   ")));
    ASSERT_TRUE(db_.create_monetize_task("tab", input(Json::object(), "\t")));
    const auto later = util::now_ms() + 1000;
    auto ids = db_.list_abandoned_monetize_draft_ids(later).value();
    EXPECT_EQ(ids, (std::vector<std::string>{"spaces"}));
    EXPECT_TRUE(db_.list_abandoned_monetize_draft_ids(db_.get_monetize_task("spaces").value()->created_at)->empty());

    ASSERT_TRUE(db_.set_monetize_task_status("spaces", "running"));
    EXPECT_EQ(db_.delete_abandoned_monetize_draft("spaces").value(), std::nullopt);
    ASSERT_TRUE(db_.set_monetize_task_status("spaces", "paused"));
    EXPECT_EQ(db_.delete_abandoned_monetize_draft("spaces").value(), "src");
    EXPECT_EQ(db_.get_monetize_source("src").value(), std::nullopt);
    EXPECT_EQ(db_.delete_abandoned_monetize_draft("planned").value(), std::nullopt);

    ASSERT_TRUE(db_.create_monetize_source("orphan", "", ""));
    ASSERT_TRUE(db_.create_monetize_source("used", "", ""));
    auto done = input(Json::object(), "p");
    done.source_id = "used";
    ASSERT_TRUE(db_.create_monetize_task("done", done));
    ASSERT_TRUE(db_.set_monetize_task_status("done", "done"));
    EXPECT_EQ(db_.list_orphan_monetize_source_ids(util::now_ms() + 1000).value(),
              (std::vector<std::string>{"orphan"}));
}

class TokenUsageTest : public WorkspaceTest {
protected:
    TokenUsageTest() : db_(open_db()) {}
    void record(const std::string& type, std::optional<std::string> session, std::int64_t in, std::int64_t out,
                std::int64_t cache_create = 0, std::int64_t cache_read = 0, double cost = 0) {
        ASSERT_TRUE(db_.record_token_usage({type, std::move(session), "model", in, out, cache_create, cache_read, cost}));
    }
    TaskDatabase db_;
};

TEST_F(TokenUsageTest, EmptyLogGivesZeroTotals) {
    auto stats = db_.get_token_usage_stats(std::nullopt).value();
    EXPECT_TRUE(stats.by_type.empty());
    Json json = stats;
    EXPECT_EQ(json.dump(), R"({"byType":[],"totalTurns":0,"totalInputTokens":0,"totalOutputTokens":0,)"
                           R"("totalCacheCreationTokens":0,"totalCacheReadTokens":0,"totalTokens":0,"totalCostUsd":0.0})");
}

TEST_F(TokenUsageTest, StatsSortByTotalTokensCountingCacheTokens) {
    record("general", "s1", 10, 10, 0, 0, 0.5);
    record("general", "s1", 10, 10, 0, 0, 0.5);
    record("feishu", std::nullopt, 1, 1, 100, 0, 0.1);
    record("publish", "s2", 5, 5);
    auto stats = db_.get_token_usage_stats(std::nullopt).value();
    ASSERT_EQ(stats.by_type.size(), 3u);
    EXPECT_EQ(stats.by_type[0].session_type, "feishu");
    EXPECT_EQ(stats.by_type[0].total_tokens, 102u);
    EXPECT_EQ(stats.by_type[1].session_type, "general");
    EXPECT_EQ(stats.by_type[1].turns, 2u);
    EXPECT_EQ(stats.total_turns, 4u);
    EXPECT_EQ(stats.total_tokens, 152u);
    EXPECT_DOUBLE_EQ(stats.total_cost_usd, 1.1);

    auto one = db_.get_token_usage_stats("general").value();
    ASSERT_EQ(one.by_type.size(), 1u);
    EXPECT_TRUE(db_.get_token_usage_stats("none")->by_type.empty());

    auto totals = db_.get_token_usage_totals_for_session("s1").value();
    EXPECT_EQ(totals.input_tokens, 20u);
    EXPECT_EQ(totals.turns, 2u);
    EXPECT_EQ(db_.get_token_usage_totals_for_session("unknown")->turns, 0u);

    EXPECT_EQ(db_.reset_token_usage("general").value(), 2);
    EXPECT_EQ(db_.get_token_usage_stats(std::nullopt)->total_turns, 2u);
}

}  // namespace
}  // namespace rudevezivi::task_database::testing

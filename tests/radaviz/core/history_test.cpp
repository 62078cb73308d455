#include "radaviz/core/history.hpp"

#include <gtest/gtest.h>

namespace {

using namespace radaviz::core;
using namespace radaviz::core::history;
using namespace std::chrono_literals;

Instant at(std::int64_t seconds, std::int64_t nanos = 0) {
    return Instant{std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)};
}

std::vector<Message> numbered(int count, int from = 0) {
    std::vector<Message> out;
    for (int i = from; i < from + count; ++i)
        out.push_back(Message::user_text("m" + std::to_string(i)));
    return out;
}

template <class T>
std::string text(const T& record) {
    auto written = record.to_json_string();
    EXPECT_TRUE(written);
    return written.value_or("");
}

TEST(HistoryRecords, SessionWrittenInOrderWithOptionalKeysLeftOut) {
    ConversationSession bare;
    bare.id = "s";
    bare.created_at = at(1766016000);
    bare.updated_at = at(1766016000, 5'000'000);
    bare.model = "m";
    const std::string bare_text = text(bare);
    EXPECT_EQ(bare_text,
              R"({"id":"s","created_at":"2025-12-18T00:00:00Z","updated_at":"2025-12-18T00:00:00.005Z","messages":[],)"
              R"("model":"m","title":null,"working_dir":null,"tags":[],"total_cost":0.0,"total_tokens":0,)"
              R"("checkpoints":[],"journal_seq":0})");
    EXPECT_EQ(ConversationSession::parse(bare_text), bare);

    ConversationSession full = bare;
    full.messages = numbered(2);
    full.title = "t";
    full.working_dir = "/w";
    full.tags = {"a", "b"};
    full.branch_from = "b0";
    full.branch_at_message = 3;
    full.remote_session_url = "https://r";
    full.total_cost = 1.25;
    full.total_tokens = 99;
    full.checkpoints.push_back(SessionCheckpoint{1, std::nullopt, at(1766016001, 123456), numbered(1)});
    full.parent_session_id = "p";
    full.fork_point_message_index = 4;
    full.compactions.push_back(CompactionRecord{at(1766016002, 7), CompactionTrigger::Manual, "", 5, 2, 900, 100,
                                                false, numbered(4)});
    full.journal_seq = 12;
    const std::string full_text = text(full);
    // Keys in their fixed order.
    std::vector<std::size_t> positions;
    for (const char* name : {"\"id\"", "\"created_at\"", "\"updated_at\"", "\"messages\"", "\"model\"", "\"title\"",
                             "\"working_dir\"", "\"tags\"", "\"branch_from\"", "\"branch_at_message\"",
                             "\"remote_session_url\"", "\"total_cost\"", "\"total_tokens\"", "\"checkpoints\"",
                             "\"parent_session_id\"", "\"fork_point_message_index\"", "\"compactions\"",
                             "\"journal_seq\""})
        positions.push_back(full_text.find(name));
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << full_text;
    EXPECT_EQ(std::count(positions.begin(), positions.end(), std::string::npos), 0) << full_text;
    EXPECT_NE(full_text.find(R"("created_at":"2025-12-18T00:00:01.000123456Z")"), std::string::npos) << full_text;
    auto back = ConversationSession::parse(full_text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, full);
    EXPECT_EQ(text(*back), full_text);
}

TEST(HistoryRecords, ReadingDefaultsAndFaults) {
    auto minimal = ConversationSession::parse(
        R"({"id":"s","created_at":"2025-12-18T01:00:00+01:00","updated_at":"2025-12-18T00:00:00.5Z","messages":[],"model":"m","extra":1})");
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_EQ(minimal->created_at, at(1766016000));
    EXPECT_EQ(minimal->updated_at, at(1766016000, 500'000'000));
    EXPECT_TRUE(minimal->tags.empty() && minimal->checkpoints.empty() && minimal->compactions.empty());
    EXPECT_FALSE(minimal->title || minimal->branch_at_message || minimal->fork_point_message_index);
    EXPECT_EQ(minimal->total_cost, 0);
    EXPECT_EQ(minimal->journal_seq, 0u);
    EXPECT_NE(text(*minimal).find("\"updated_at\":\"2025-12-18T00:00:00.500Z\""), std::string::npos);

    const std::string record = R"("at":"2025-12-18T00:00:00Z","summary_uuid":"u","messages_before":3,)"
                               R"("messages_after":2,"tokens_before":10,"tokens_after":5)";
    struct Case {
        const char* name;
        std::string json;
        const char* error_part;
    } faults[] = {
        {"session without model", R"({"id":"s","created_at":"2025-12-18T00:00:00Z","updated_at":"2025-12-18T00:00:00Z","messages":[]})",
         "missing field `model`"},
        {"session id twice", R"({"id":"s","id":"t","created_at":"2025-12-18T00:00:00Z","updated_at":"2025-12-18T00:00:00Z","messages":[],"model":"m"})",
         "duplicate field `id`"},
        {"session not an object", R"("s")", "struct ConversationSession"},
        {"record without summarised", "{" + record + R"(,"trigger":"overflow"})", "missing field `summarised`"},
        {"capitalised trigger", "{" + record + R"(,"trigger":"Overflow","summarised":true})", "unknown variant `Overflow`"},
        {"trigger not a name", "{" + record + R"(,"trigger":1,"summarised":true})", "variant identifier"},
        {"bad timestamp", R"({"at":"yesterday","trigger":"manual","summary_uuid":"","messages_before":0,"messages_after":0,"tokens_before":0,"tokens_after":0,"summarised":false})",
         "date and time"},
    };
    for (const auto& c : faults) {
        std::string error;
        if (std::string_view(c.name).starts_with("session")) {
            auto read = ConversationSession::parse(c.json);
            ASSERT_FALSE(read) << c.name;
            error = read.error();
        } else {
            auto read = CompactionRecord::parse(c.json);
            ASSERT_FALSE(read) << c.name;
            error = read.error();
        }
        EXPECT_NE(error.find(c.error_part), std::string::npos) << c.name << ": " << error;
    }
    auto checkpoint = SessionCheckpoint::parse(R"({"message_idx":1,"created_at":"2025-12-18T00:00:00Z"})");
    ASSERT_FALSE(checkpoint);
    EXPECT_NE(checkpoint.error().find("missing field `snapshot`"), std::string::npos) << checkpoint.error();

    // A record with nothing replaced has no "replaced" key and reads back with an empty list.
    CompactionRecord plain{at(1766016000), CompactionTrigger::Threshold, "u", 3, 2, 10, 5, true, {}};
    EXPECT_EQ(text(plain), "{" + std::string(R"("at":"2025-12-18T00:00:00Z","trigger":"threshold",)") +
                               R"("summary_uuid":"u","messages_before":3,"messages_after":2,"tokens_before":10,)"
                               R"("tokens_after":5,"summarised":true})");
    EXPECT_EQ(CompactionRecord::parse(text(plain)), plain);
}

TEST(HistoryRecords, ApplyCompactionFilesWhatTheSummaryStandsFor) {
    struct Case {
        const char* name;
        int old_count;
        std::uint64_t before;
        std::uint64_t after;
        std::size_t replaced;
    } cases[] = {
        {"ten to four", 10, 10, 4, 7},
        {"after exceeds before + 1", 10, 3, 5, 0},
        {"after is before + 1", 10, 3, 4, 0},
        {"old list shorter than k", 3, 10, 2, 3},
        {"huge before", 4, UINT64_MAX, 0, 4},
    };
    for (const auto& c : cases) {
        auto messages = numbered(c.old_count);
        const auto compacted = numbered(2, 100);
        CompactionRecord record;
        record.messages_before = c.before;
        record.messages_after = c.after;
        record.replaced = numbered(5, 50);  // anything held before is replaced
        apply_compaction(messages, compacted, record);
        EXPECT_EQ(messages, compacted) << c.name;
        ASSERT_EQ(record.replaced.size(), c.replaced) << c.name;
        for (std::size_t i = 0; i < c.replaced; ++i)
            EXPECT_EQ(record.replaced[i].get_all_text(), "m" + std::to_string(i)) << c.name;
    }
}

TEST(HistoryRecords, NewSessionsAreDistinctAndFresh) {
    auto first = ConversationSession::create("model-a");
    auto second = ConversationSession::create("");
    EXPECT_NE(first.id, second.id);
    EXPECT_EQ(first.id.size(), 36u);
    EXPECT_EQ(first.id[14], '4');
    EXPECT_EQ(first.created_at, first.updated_at);
    EXPECT_EQ(first.model, "model-a");
    EXPECT_TRUE(first.messages.empty() && first.checkpoints.empty() && first.compactions.empty());
    EXPECT_FALSE(first.title || first.working_dir || first.parent_session_id);
    auto back = ConversationSession::parse(text(first));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, first);
}

}  // namespace

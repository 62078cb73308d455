#include "net/sse_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rudevezivi::net {
namespace {

struct SseCase {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<SseEvent> want;
};

bool same(const SseEvent& a, const SseEvent& b) {
    return a.event == b.event && a.data == b.data && a.id == b.id && a.retry_ms == b.retry_ms;
}

const SseCase sse_cases[] = {
    {"SingleEvent", {"event: delta\ndata: {\"a\":1}\n\n"}, {{"delta", "{\"a\":1}", "", {}}}},
    {"SplitEverywhere", {"ev", "ent: x\nda", "ta: he", "llo\n", "\n"}, {{"x", "hello", "", {}}}},
    {"CrLfAndCrSplitAcrossChunks", {"data: a\r", "\ndata: b\r", "\r"}, {{"", "a\nb", "", {}}}},
    {"MultiLineDataAndNoSpace", {"data:one\ndata: two\n\n"}, {{"", "one\ntwo", "", {}}}},
    {"CommentsIgnored", {": keep-alive\n\ndata: x\n\n"}, {{"", "x", "", {}}}},
    {"EventWithoutDataIsNotDispatched", {"event: ping\n\ndata: y\n\n"}, {{"", "y", "", {}}}},
    {"EmptyDataLineIsDispatched", {"data:\n\n"}, {{"", "", "", {}}}},
    {"IdPersistsAcrossEvents", {"id: 7\ndata: a\n\ndata: b\n\n"}, {{"", "a", "7", {}}, {"", "b", "7", {}}}},
    {"RetryParsedOnlyWhenNumeric", {"retry: 1500\ndata: a\n\nretry: x\ndata: b\n\n"},
     {{"", "a", "", 1500}, {"", "b", "", {}}}},
    {"FieldWithoutColon", {"data\n\n"}, {{"", "", "", {}}}},
    {"LeadingBomSkipped", {"\xEF\xBB\xBF" "data: z\n\n"}, {{"", "z", "", {}}}},
    {"UnterminatedEventDropped", {"data: partial"}, {}},
};

class SseParserTest : public testing::TestWithParam<SseCase> {};

TEST_P(SseParserTest, ParsesEventsWhateverTheChunking) {
    const auto& c = GetParam();
    SseParser parser;
    std::vector<SseEvent> got;
    for (const auto& chunk : c.chunks) {
        for (auto& event : parser.feed(chunk))
            got.push_back(std::move(event));
    }
    for (auto& event : parser.finish())
        got.push_back(std::move(event));
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(same(got[i], c.want[i])) << "event=" << got[i].event << " data=" << got[i].data
                                             << " id=" << got[i].id;
    }
}

INSTANTIATE_TEST_SUITE_P(All, SseParserTest, testing::ValuesIn(sse_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SseFormatTest, FormattedEventsParseBack) {
    SseParser parser;
    auto events = parser.feed(format_sse_event("line1\nline2", "update", "42") + format_sse_event("{}"));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, "update");
    EXPECT_EQ(events[0].data, "line1\nline2");
    EXPECT_EQ(events[0].id, "42");
    EXPECT_EQ(events[1].data, "{}");
}

}  // namespace
}  // namespace rudevezivi::net

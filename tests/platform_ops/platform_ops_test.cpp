#include "../publish/english.hpp"

#include "platform_ops/platform_ops.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rudevezivi::platform_ops {
namespace {

using util::Json;

class ReplyCheckTest : public test_support::EnglishTest {};

TEST_F(ReplyCheckTest, FindsTheNewIdOrSaysWhy) {
    static constexpr std::string_view keys[] = {"cid", "replyId", "reply_id"};
    struct Case {
        const char* reply;
        const char* id;     // when found
        const char* error;  // else a substring of the error
    };
    const Case cases[] = {
        {R"({"success": false})", nullptr, "VorizEvovid returned success=false"},
        {R"({"success": false, "message": "no"})", nullptr, "VorizEvovid returned a failure: no"},
        {R"({"error": "bad", "cid": "1"})", nullptr, "VorizEvovid returned an error: bad"},
        {R"({"cid": 5})", nullptr, "no reply ID found in the response — body={\"cid\":5}"},
        {R"({"cid": ""})", "", nullptr},
        {R"({"replyId": "r", "reply_id": "s"})", "r", nullptr},
        {R"({"data": {"cid": "deep"}})", nullptr, "no reply ID found"},
        {R"([1])", nullptr, "no reply ID found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        auto got = extract_reply_id_or_error(Json::parse(c.reply), keys);
        if (c.id)
            EXPECT_EQ(got.value_or("<error>"), c.id);
        else
            EXPECT_THAT(got ? std::string("<ok>") : got.error(), testing::HasSubstr(c.error));
    }
    // The body is cut at 300 characters, never inside a character.
    Json multi = {{"k", std::string()}};
    std::string text;
    for (int i = 0; i < 400; ++i)
        text += "中";
    multi["k"] = text;
    auto error = extract_reply_id_or_error(multi, keys).error();
    const auto body = error.substr(error.find("body=") + 5);
    EXPECT_EQ(body, R"({"k":")" + text.substr(0, 294 * 3));
}

TEST(RawResponseLogTest, CutsInPiecesOf3500Characters) {
    auto lines_for = [](std::size_t chars) {
        // A JSON string of `chars` characters once written: quotes included.
        return raw_response_lines("T", Json(std::string(chars - 2, 'x'))).size();
    };
    EXPECT_EQ(lines_for(3500), 1u);
    auto two = raw_response_lines("T", Json(std::string(3499, 'x')));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_TRUE(two[0].starts_with("[T] raw response [1/2]: \""));
    EXPECT_EQ(two[1], "[T] raw response [2/2]: \"");
    EXPECT_EQ(lines_for(7001), 3u);
}

TEST(SharedRecordsTest, WritesContentItemsAndTargets) {
    ContentItem item;
    item.content_id = "1";
    item.stats.likes = 3;
    EXPECT_EQ(to_json(item).dump(),
              R"({"contentId":"1","title":null,"status":null,"publishedAt":null,)"
              R"("stats":{"likes":3,"comments":null,"shares":null,"views":null,"collected":null}})");
    item.xsec_token = "t";
    EXPECT_TRUE(to_json(item).contains("xsecToken"));
    EXPECT_EQ(resolved_target_with_account(PostSyncPlatform::Twitter, "i1", std::nullopt),
              (InternalResolvedTarget{"x", "i1", std::nullopt, std::nullopt}));
    auto input = comment_reply_input({"i", "p", "c", "t", "root"});
    EXPECT_EQ(input.post_id, "p");
    EXPECT_FALSE(input.root_comment_id);
    for (auto platform : task_database::all_post_sync_platforms)
        EXPECT_EQ(platform_ops_for(platform).platform(), platform);
}

}  // namespace
}  // namespace rudevezivi::platform_ops

#include "platform_ops/implementations.hpp"

namespace rudevezivi::platform_ops {
namespace {

TEST(XhsBackfillTest, FindsNotesWithoutABodyAndReadsTheBodyOfAFeed) {
    const std::pair<const char*, bool> stored[] = {
        {"title", true}, {"title\n\n   ", true}, {"title\n\nbody", false}, {"\n\nbody", false}, {"title\nbody", true}};
    for (const auto& [text, needs] : stored)
        EXPECT_EQ(xhs_content_needs_backfill(text), needs) << text;
    EXPECT_EQ(extract_xhs_desc(Json::parse(R"({"data": {"desc": "  ", "items": [{"note_card": {"desc": "b"}}]}})")),
              std::nullopt);
    EXPECT_EQ(extract_xhs_desc(Json::parse(R"({"data": {"items": []}})")), std::nullopt);
    EXPECT_EQ(extract_xhs_desc(Json::parse(R"({"data": {"items": [{"note_card": {"desc": " b "}}]}})")), " b ");
}

}  // namespace
}  // namespace rudevezivi::platform_ops

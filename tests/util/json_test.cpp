#include "util/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rudevezivi::util {
namespace {

TEST(ParseJsonTest, ReportsLineAndColumnOfTheFault) {
    auto parsed = parse_json("{\n  \"a\": 1,\n  \"b\": tru\n}");
    ASSERT_FALSE(parsed);
    EXPECT_THAT(parsed.error(), testing::StartsWith("line 3, column"));
}

TEST(ParseJsonTest, PrettyFormMatchesTheApplicationsFiles) {
    auto parsed = parse_json(R"({"b":{},"a":[],"c":{"x":1}})");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(to_pretty_json(*parsed), "{\n  \"b\": {},\n  \"a\": [],\n  \"c\": {\n    \"x\": 1\n  }\n}");
}

struct ReadIntCase {
    const char* name;
    const char* json;
    std::optional<std::int64_t> want;
};
const ReadIntCase read_int_cases[] = {
    {"Plain", R"({"n": 5})", 5},
    {"Missing", R"({})", std::nullopt},
    {"QuotedNumber", R"({"n": "5"})", std::nullopt},
    {"Fraction", R"({"n": 1.5})", std::nullopt},
    {"WholeFloat", R"({"n": 2.0})", 2},
    {"Overflow", R"({"n": 18446744073709551615})", std::nullopt},
};
class ReadIntTest : public testing::TestWithParam<ReadIntCase> {};
TEST_P(ReadIntTest, ReadsValueOrNamesTheKey) {
    const auto& c = GetParam();
    auto got = read_int(Json::parse(c.json), "n");
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : got.error());
    if (c.want)
        EXPECT_EQ(*got, *c.want);
    else
        EXPECT_THAT(got.error(), testing::StartsWith("n:"));
}
INSTANTIATE_TEST_SUITE_P(All, ReadIntTest, testing::ValuesIn(read_int_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadOptionalTest, NullIsAbsentButWrongTypeFails) {
    auto object = Json::parse(R"({"a": null, "b": 3})");
    auto a = read_optional_string(object, "a");
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->has_value());
    EXPECT_FALSE(read_optional_string(object, "b"));
    EXPECT_FALSE(read_string(Json::array(), "x"));  // not an object: error, not a throw
}

}  // namespace
}  // namespace rudevezivi::util

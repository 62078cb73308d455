#include "util/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace rudevezivi::util {
namespace {

TEST(ParseJsonTest, ReportsLineAndColumnOfTheFault) {
    auto parsed = parse_json("{\n  \"a\": 1,\n  \"b\": tru\n}");
    ASSERT_FALSE(parsed);
    EXPECT_THAT(parsed.error(), testing::StartsWith("line 3, column"));
}

TEST(ParseJsonTest, PointsAtTheFaultOnMultiLineAndTruncatedInput) {
    struct Case {
        const char* text;
        const char* where;
    };
    const Case cases[] = {
        {"{\n  \"a\": 1,\n  \"b\": tru\n}", "line 3, column 8:"},  // start of the bad literal, not the line end
        {"[1,\n2,\n x]", "line 3, column 2:"},
        {"{\n\"a\": 1,\n}", "line 3, column 1:"},
        {"{\"a\": 1", "line 1, column 8:"},                  // truncated: the end of the input
        {"{\n  \"a\": [1,\n", "line 3, column 1:"},
        {"", "line 1, column 1:"},
        {"{\"a\": \"x\ny\"}", "line 1, column 9:"},         // raw newline inside a string
        {"{\"\xC3\xA9\xC3\xA9\": nul }", "line 1, column 8:"},  // columns count characters
        {"{\"a\": 1}\n\n x", "line 3, column 2:"},          // content after the document
        {"[1.]", "line 1, column 2:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_json(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_THAT(parsed.error(), testing::StartsWith(c.where));
    }
}

TEST(ParseJsonTest, RefusesNestingDeeperThanTheLimit) {
    auto nest = [](std::size_t depth, const std::string& open = "[", const std::string& close = "]") {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i)
            text += open;
        for (std::size_t i = 0; i < depth; ++i)
            text += close;
        return text;
    };
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"AtTheLimit", nest(max_json_depth), true},
        {"OneDeeper", nest(max_json_depth + 1), false},
        {"ObjectsCountToo", nest(max_json_depth + 1, "{\"a\":", "}"), false},
        {"MixedWithSiblings", "[" + nest(300) + "," + nest(300) + "]", true},
        {"BracketsInStringsDoNotCount", "[\"" + std::string(2000, '[') + "\"]", true},
        {"EscapedQuoteKeepsTheString", "[\"\\\"" + std::string(2000, '{') + "\"]", true},
        {"Huge", nest(100'000), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_json(c.text);
        EXPECT_EQ(static_cast<bool>(parsed), c.accepted) << (parsed ? "" : parsed.error());
        EXPECT_EQ(static_cast<bool>(check_json_depth(c.text)), c.accepted);
        if (!c.accepted)
            EXPECT_THAT(parsed.error(), testing::HasSubstr("nesting deeper than 512 levels"));
    }
    auto deep = parse_json("{\"a\":\n" + nest(600));
    ASSERT_FALSE(deep);
    EXPECT_THAT(deep.error(), testing::StartsWith("line 2, column 512:"));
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

TEST(JsonReaderTest, ReadsNestedValues) {
    auto doc = parse_json(R"({"a": {"items": [{"name": "x", "n": 2.0}, {"name": "y", "note": null}]}, "ok": true})");
    ASSERT_TRUE(doc) << doc.error();
    JsonReader root(*doc);
    auto items = root.field("a").value().field("items").value().elements();
    ASSERT_TRUE(items) << items.error();
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ((*items)[1].path(), "a.items[1]");
    EXPECT_EQ((*items)[1].string("name").value(), "y");
    EXPECT_EQ((*items)[0].integer("n").value(), 2);
    EXPECT_FALSE((*items)[1].optional_string("note").value().has_value());
    EXPECT_FALSE((*items)[1].optional_field("absent").value().has_value());
    EXPECT_TRUE(root.boolean("ok").value());
}

TEST(JsonReaderTest, ErrorsNameTheFullPath) {
    auto doc = Json::parse(R"({"a": {"b": [1, 2, 3, {"c": 7, "s": "t"}], "big": 1e300}, "list": {}})");
    JsonReader root(doc);
    auto deep = [&](std::string_view key) -> Result<JsonReader> {
        auto a = RDZ_TRY(root.field("a"));
        auto b = RDZ_TRY(a.field("b"));
        auto third = RDZ_TRY(b.at(3));
        return third.field(key);
    };
    struct Case {
        const char* name;
        std::function<Result<void>()> read;
        const char* error;
    };
    auto discard = [](auto result) -> Result<void> {
        if (!result)
            return fail(result.error());
        return {};
    };
    const Case cases[] = {
        {"WrongType", [&] { return discard(deep("c").value().as_string()); }, "a.b[3].c: must be a string, found number"},
        {"Missing", [&] { return discard(deep("d")); }, "a.b[3].d: missing"},
        {"NotAnObject", [&] { return discard(root.field("a")->field("b")->at(0)->field("x")); },
         "a.b[0]: must be an object, found number"},
        {"IndexOutOfRange", [&] { return discard(root.field("a")->field("b")->at(9)); }, "a.b[9]: missing"},
        {"NotAnArray", [&] { return discard(root.field("list")->elements()); }, "list: must be an array, found object"},
        {"HugeFloatIsNoInteger", [&] { return discard(root.field("a")->integer("big")); }, "a.big: must be an integer"},
        {"OptionalWrongType", [&] { return discard(deep("s").value().as_bool()); }, "a.b[3].s: must be true or false"},
        {"RootHasNoPrefix", [&] { return discard(JsonReader(Json::array()).field("x")); }, "must be an object, found array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = c.read();
        ASSERT_FALSE(got);
        EXPECT_THAT(got.error(), testing::StartsWith(c.error));
    }
}

}  // namespace
}  // namespace rudevezivi::util

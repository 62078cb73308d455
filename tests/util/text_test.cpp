#include "util/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rudevezivi::util {
namespace {

// UTF-8 pieces used below: 2-, 3- and 4-byte characters.
#define E_ACUTE "\xC3\xA9"          // é
#define EURO "\xE2\x82\xAC"         // €
#define GRIN "\xF0\x9F\x98\x80"     // 😀
#define REPLACEMENT "\xEF\xBF\xBD"  // U+FFFD

struct Utf8Case {
    const char* name;
    std::string text;
    std::size_t chars;
    bool valid;
    std::string lossy;
};
const Utf8Case utf8_cases[] = {
    {"Empty", "", 0, true, ""},
    {"Ascii", "abc", 3, true, "abc"},
    {"MixedWidths", "a" E_ACUTE EURO GRIN, 4, true, "a" E_ACUTE EURO GRIN},
    {"StrayContinuation", "a\x80" "b", 3, false, "a" REPLACEMENT "b"},
    {"InvalidLeadByte", "\xFF\xFE", 2, false, REPLACEMENT REPLACEMENT},
    {"BrokenOffThreeByte", "\xE2\x82" "A", 2, false, REPLACEMENT "A"},
    {"BrokenOffFourByteAtEnd", "x\xF0\x9F\x98", 2, false, "x" REPLACEMENT},
    {"Overlong", "\xC0\xAF", 2, false, REPLACEMENT REPLACEMENT},
    {"Surrogate", "\xED\xA0\x80", 3, false, REPLACEMENT REPLACEMENT REPLACEMENT},
    {"AboveUnicode", "\xF4\x90\x80\x80", 4, false, REPLACEMENT REPLACEMENT REPLACEMENT REPLACEMENT},
    {"EmbeddedNul", std::string("a\0b", 3), 3, true, std::string("a\0b", 3)},
};
class Utf8Test : public testing::TestWithParam<Utf8Case> {};
TEST_P(Utf8Test, CountValidateAndReplaceAgree) {
    const auto& c = GetParam();
    EXPECT_EQ(count_chars(c.text), c.chars);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
    auto lossy = to_valid_utf8(c.text);
    EXPECT_EQ(lossy, c.lossy);
    EXPECT_TRUE(is_valid_utf8(lossy));
    EXPECT_EQ(count_chars(lossy), c.chars);  // one U+FFFD per invalid run
    EXPECT_EQ(decode_utf8_lossy(c.text).size(), c.chars);
}
INSTANTIATE_TEST_SUITE_P(All, Utf8Test, testing::ValuesIn(utf8_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Utf8Test, DecodesCodePoints) {
    EXPECT_EQ(decode_utf8_lossy("a" E_ACUTE EURO GRIN "\xFF"), (std::u32string{U'a', 0xE9, 0x20AC, 0x1F600, 0xFFFD}));
    std::string out;
    for (char32_t c : {char32_t{0x24}, char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}, char32_t{0xD800},
                       char32_t{0x110000}})
        append_utf8(out, c);
    EXPECT_EQ(out, "$" E_ACUTE EURO GRIN REPLACEMENT REPLACEMENT);
}

struct TruncateCase {
    std::string text;
    std::size_t max;
    std::string want;
};
const TruncateCase truncate_cases[] = {
    {"hello", 10, "hello"},
    {"hello", 5, "hello"},
    {"hello", 3, "hel"},
    {"hello", 0, ""},
    {E_ACUTE E_ACUTE E_ACUTE, 2, E_ACUTE E_ACUTE},
    {"a" EURO "b", 2, "a" EURO},
    {GRIN GRIN, 1, GRIN},
    {"a" GRIN, 1, "a"},
    {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1, "\xF0\x9F\x91\x8D"},  // thumbs up + skin tone: two code points
    {"\xFF" "abc", 2, "\xFF" "a"},                                 // an invalid byte is kept and counted once
    {"a\xE2\x82" "b", 2, "a\xE2\x82"},                            // a broken-off sequence stays whole
};
TEST(TruncateCharsTest, NeverCutsInsideASequence) {
    for (const auto& c : truncate_cases) {
        SCOPED_TRACE(testing::Message() << c.text << " / " << c.max);
        EXPECT_EQ(truncate_chars(c.text, c.max), c.want);
    }
}

struct SuffixCase {
    std::string text;
    std::size_t max;
    std::string suffix;
    std::string want;
};
const SuffixCase suffix_cases[] = {
    {"hello", 5, "...", "hello"},            // fits: no suffix
    {"hello world", 8, "...", "hello..."},   // suffix counts toward the limit
    {E_ACUTE E_ACUTE E_ACUTE E_ACUTE, 3, "\xE2\x80\xA6", E_ACUTE E_ACUTE "\xE2\x80\xA6"},  // "…" is one character
    {GRIN GRIN GRIN, 2, "\xE2\x80\xA6", GRIN "\xE2\x80\xA6"},
    {"hello", 2, "...", "he"},               // suffix alone does not fit
    {"hello", 3, "...", "..."},
};
TEST(TruncateCharsTest, SuffixMarksTheCutWithinTheLimit) {
    for (const auto& c : suffix_cases) {
        SCOPED_TRACE(testing::Message() << c.text << " / " << c.max);
        auto got = truncate_chars(c.text, c.max, c.suffix);
        EXPECT_EQ(got, c.want);
        EXPECT_LE(count_chars(got), c.max);
    }
}

TEST(TrimTest, StripsAsciiAndUnicodeWhiteSpace) {
    struct Case {
        std::string text;
        std::string both, start, end;
    };
    const Case cases[] = {
        {"  a b \t\r\n", "a b", "a b \t\r\n", "  a b"},
        {"\xE3\x80\x80x\xC2\xA0", "x", "x\xC2\xA0", "\xE3\x80\x80x"},  // ideographic space, NBSP
        {"\xE2\x80\x83" "\xE2\x80\xA8y", "y", "y", "\xE2\x80\x83\xE2\x80\xA8y"},  // em space, line separator
        {" \xE2\x80\x8B ", "\xE2\x80\x8B", "\xE2\x80\x8B ", " \xE2\x80\x8B"},    // zero-width space is not white space
        {" \xFF ", "\xFF", "\xFF ", " \xFF"},                                    // invalid bytes are content
        {" \t ", "", "", ""},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(trim(c.text), c.both);
        EXPECT_EQ(trim_start(c.text), c.start);
        EXPECT_EQ(trim_end(c.text), c.end);
        EXPECT_EQ(is_blank(c.text), c.both.empty());
    }
}

TEST(TrimTest, AsciiTrimKeepsUnicodeWhiteSpace) {
    EXPECT_EQ(trim_ascii(" \t\r\n\f\vab c\v\n "), "ab c");
    EXPECT_EQ(trim_ascii("\xC2\xA0" "x" "\xE3\x80\x80"), "\xC2\xA0" "x" "\xE3\x80\x80");
    EXPECT_EQ(trim_ascii(" \t "), "");
    EXPECT_TRUE(is_blank("\xC2\xA0\xE2\x80\x83"));
    EXPECT_FALSE(is_blank("\xE2\x80\x8B"));
}

TEST(TrimTest, WhiteSpaceLengthAtMeasuresOneCharacter) {
    const std::string text = " \xE3\x80\x80" "a\xFF\xC2\xA0";
    EXPECT_EQ(white_space_length_at(text, 0), 1u);
    EXPECT_EQ(white_space_length_at(text, 1), 3u);  // ideographic space
    EXPECT_EQ(white_space_length_at(text, 4), 0u);
    EXPECT_EQ(white_space_length_at(text, 5), 0u);  // invalid byte
    EXPECT_EQ(white_space_length_at(text, 6), 2u);  // NBSP
    EXPECT_EQ(white_space_length_at(text, text.size()), 0u);
}

TEST(CaseTest, LowersAsciiOnly) {
    EXPECT_EQ(to_lower_ascii("HeLLo-" "\xC3\x89" "Z"), "hello-" "\xC3\x89" "z");  // É untouched
    EXPECT_EQ(to_upper_ascii("zh-cn-" "\xC3\xA9"), "ZH-CN-" "\xC3\xA9");
    EXPECT_TRUE(equals_ignore_case_ascii("Content-Type", "content-TYPE"));
    EXPECT_FALSE(equals_ignore_case_ascii("abc", "abd"));
    EXPECT_FALSE(equals_ignore_case_ascii("abc", "ab"));
}

TEST(SplitJoinTest, SplitsKeepingOrSkippingEmptyParts) {
    using Parts = std::vector<std::string>;
    struct Case {
        const char* text;
        const char* separator;
        EmptyParts empty;
        Parts want;
    };
    const Case cases[] = {
        {"a,b,c", ",", EmptyParts::Keep, {"a", "b", "c"}},
        {"a,,b,", ",", EmptyParts::Keep, {"a", "", "b", ""}},
        {"a,,b,", ",", EmptyParts::Skip, {"a", "b"}},
        {"", ",", EmptyParts::Keep, {""}},
        {"", ",", EmptyParts::Skip, {}},
        {"a::b:c", "::", EmptyParts::Keep, {"a", "b:c"}},
        {"abc", "", EmptyParts::Keep, {"abc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.text << " by " << c.separator);
        auto parts = split(c.text, c.separator, c.empty);
        EXPECT_EQ(parts, c.want);
        if (c.empty == EmptyParts::Keep) {
            EXPECT_EQ(join(parts, c.separator), c.text);  // join undoes a split that kept everything
        }
    }
    std::vector<std::string_view> views{"x", "y"};
    EXPECT_EQ(join(views, ", "), "x, y");
    EXPECT_EQ(join(std::vector<std::string>{}, ","), "");
}

}  // namespace
}  // namespace rudevezivi::util

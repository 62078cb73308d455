#include "media/sanitize.hpp"

#include <gtest/gtest.h>

namespace {

using rudevezivi::media::sanitize::sanitize_user_input;

TEST(SanitizeUserInput, PathsBecomeMarksAndLongTextIsCut) {
    struct Case {
        std::string input;
        std::size_t max;
        std::string expected;
    } cases[] = {
        {"see /home/me/notes.txt, then", 100, "see [path], then"},
        {"open ~/Downloads/a b", 100, "open [path] b"},
        {"~me/x and ~", 100, "~me/x and ~"},
        {"C:\\Temp\\x.txt and d:/data", 100, "[path] and [path]"},
        {"AC:/x", 100, "AC:/x"},
        {"file:///tmp/a,b c", 100, "[path] c"},
        {"xfile://a", 100, "x[path]"},
        {"https://example.com/a and/or (/tmp/x)", 100, "https://example.com/a and/or (/tmp/x)"},
        {"1 / 2", 100, "1 [path] 2"},
        {"a\r\nb\n", 100, "a\nb"},
        {"\u3000/tmp/x", 100, "\u3000/tmp/x"},
        {"x /tmp/a\u3000b", 100, "x [path]\u3000b"},
        {"", 100, ""},
        {"0123456789", 4, "0123\u2026"},
        {"0123456789", 10, "0123456789"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sanitize_user_input(c.input, c.max), c.expected) << c.input;
}

}  // namespace

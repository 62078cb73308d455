#include "util/ids.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace rudevezivi::util {
namespace {

TEST(UuidTest, IsCanonicalVersionFourWithRfcVariant) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto id = uuid_v4();
        SCOPED_TRACE(id);
        ASSERT_THAT(id, testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
        EXPECT_TRUE(is_uuid(id));
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(UuidTest, RecognisesTheCanonicalFormOnly) {
    struct Case {
        const char* text;
        bool want;
    };
    const Case cases[] = {
        {"123e4567-e89b-12d3-a456-426614174000", true},
        {"123E4567-E89B-12D3-A456-426614174000", true},
        {"123e4567e89b12d3a456426614174000", false},
        {"123e4567-e89b-12d3-a456-42661417400", false},
        {"123e4567-e89b-12d3-a456-4266141740000", false},
        {"123e4567-e89b-12d3-a456_426614174000", false},
        {"g23e4567-e89b-12d3-a456-426614174000", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_uuid(c.text), c.want);
    }
}

TEST(RandomTest, GivesTheRequestedSizeAndRejectsHugeRequests) {
    for (std::size_t n : {0u, 1u, 16u, 33u}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(random_bytes(n).value().size(), n);
        auto hex = random_hex(n).value();
        EXPECT_EQ(hex.size(), 2 * n);
        EXPECT_THAT(hex, testing::MatchesRegex("[0-9a-f]*"));
    }
    EXPECT_NE(random_hex(16).value(), random_hex(16).value());
    EXPECT_FALSE(random_bytes(std::size_t{1} << 30));
}

}  // namespace
}  // namespace rudevezivi::util

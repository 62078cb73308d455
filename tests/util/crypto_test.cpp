#include "util/crypto.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace rudevezivi::util {
namespace {

const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

// FIPS 180 examples.
TEST(DigestTest, MatchesPublishedVectors) {
    struct Case {
        std::string data;
        const char* sha1;
        const char* sha256;
    };
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {two_blocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(sha1_hex(c.data).value(), c.sha1);
        EXPECT_EQ(sha256_hex(c.data).value(), c.sha256);
        EXPECT_EQ(sha256(c.data).value(), hex_decode(c.sha256).value());  // raw form is the bytes, not hex
    }
    std::string with_nul("a\0b", 3);
    EXPECT_NE(sha256_hex(with_nul).value(), sha256_hex("a").value());  // no C-string cut-off
}

// RFC 4231 (SHA-256) and RFC 2202 (SHA-1) test cases 1, 2 and the long-key case.
TEST(HmacTest, MatchesRfcVectors) {
    struct Case {
        std::string key;
        std::string data;
        const char* sha256;
        const char* sha1;
    };
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
         "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
         "90d0dace1c1bdc957339307803160335bde6df2b"},
        {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad",
         "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},  // empty key still works
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        auto sha256 = hmac_sha256_hex(c.key, c.data);
        ASSERT_TRUE(sha256) << sha256.error();
        EXPECT_EQ(*sha256, c.sha256);
        EXPECT_EQ(hmac_sha1_hex(c.key, c.data).value(), c.sha1);
        EXPECT_EQ(hmac_sha256(c.key, c.data).value().size(), 32u);
    }
}

TEST(ConstantTimeEqualsTest, ComparesWholeStrings) {
    EXPECT_TRUE(constant_time_equals("", ""));
    EXPECT_TRUE(constant_time_equals(std::string("a\0b", 3), std::string("a\0b", 3)));
    EXPECT_FALSE(constant_time_equals(std::string("a\0b", 3), std::string("a\0c", 3)));
    EXPECT_FALSE(constant_time_equals("abc", "ab"));
}

TEST(HexTest, EncodesLowerAndDecodesEitherCase) {
    EXPECT_EQ(hex_encode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
    EXPECT_EQ(hex_decode("0001ABff").value(), std::string("\x00\x01\xab\xff", 4));
    EXPECT_EQ(hex_decode("").value(), "");
    for (const char* bad : {"abc", "0g", "zz", " 00", "0x00"}) {
        SCOPED_TRACE(bad);
        auto got = hex_decode(bad);
        ASSERT_FALSE(got);
        EXPECT_THAT(got.error(), testing::StartsWith("invalid hex"));
    }
}

// RFC 4648 section 10.
TEST(Base64Test, MatchesRfc4648Vectors) {
    struct Case {
        const char* data;
        const char* standard;
        const char* url;
    };
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(base64_encode(c.data), c.standard);
        EXPECT_EQ(base64url_encode(c.data), c.url);
        EXPECT_EQ(base64_decode(c.standard).value(), c.data);
        EXPECT_EQ(base64url_decode(c.url).value(), c.data);
        EXPECT_EQ(base64url_decode(c.standard).value(), c.data);  // padding accepted too
    }
}

TEST(Base64Test, AlphabetsDifferInTheLastTwoCharacters) {
    const std::string bytes("\xfb\xff\xbf", 3);
    EXPECT_EQ(base64_encode(bytes), "+/+/");
    EXPECT_EQ(base64url_encode(bytes), "-_-_");
    EXPECT_EQ(base64_decode("+/+/").value(), bytes);
    EXPECT_EQ(base64url_decode("-_-_").value(), bytes);
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    EXPECT_EQ(base64_decode(base64_encode(all)).value(), all);
    EXPECT_EQ(base64url_decode(base64url_encode(all)).value(), all);
}

TEST(Base64Test, RejectsMalformedInput) {
    struct Case {
        const char* text;
        bool url;
    };
    const Case cases[] = {
        {"Zg", false},        // standard form needs its padding
        {"Zg=", false},       // half padding
        {"Z===", false},      // too much padding
        {"Zm9vY", false},     // a lone sextet cannot hold a byte
        {"Zm9vY", true},
        {"Zg==Zg==", false},  // padding in the middle
        {"Zm9v\nYmFy", false},
        {"Zm9v YmFy", false},
        {"Zm9v!mFy", false},
        {"-_-_", false},      // URL alphabet in standard base64
        {"+/+/", true},       // standard alphabet in URL-safe base64
        {"Zg=", true},
        {"Zm9vYg===", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = c.url ? base64url_decode(c.text) : base64_decode(c.text);
        ASSERT_FALSE(got) << "decoded to " << *got;
        EXPECT_THAT(got.error(), testing::StartsWith("invalid base64"));
    }
}

}  // namespace
}  // namespace rudevezivi::util

#include "services/crypto_service.hpp"
#include "services_fixture.hpp"

#include <gmock/gmock.h>

namespace rudevezivi::services {
namespace {

using testing::ScopedEnv;

class CryptoServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { service_ = new CryptoService(*CryptoService::create_for_identity("machine-a")); }
    static void TearDownTestSuite() { delete service_; }
    static CryptoService* service_;
};
CryptoService* CryptoServiceTest::service_ = nullptr;

TEST_F(CryptoServiceTest, RoundTripsWithAFreshNonceEachTime) {
    for (const std::string& secret : std::vector<std::string>{"sk-live-123", "密钥 with ünïcode", std::string(1000, 'x')}) {
        SCOPED_TRACE(secret.substr(0, 20));
        auto first = service_->encrypt(secret);
        auto second = service_->encrypt(secret);
        ASSERT_TRUE(first && second);
        EXPECT_NE(*first, *second);
        EXPECT_EQ(first->size(), 4 * ((secret.size() + 28 + 2) / 3));
        EXPECT_EQ(*service_->decrypt(*first), secret);
        EXPECT_EQ(*service_->decrypt(*second), secret);
    }
    auto empty = service_->encrypt("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 40u);
    EXPECT_EQ(*service_->decrypt(*empty), "");
}

TEST_F(CryptoServiceTest, DamagedTextsFailWithTheirFixedErrors) {
    const std::string good = *service_->encrypt("secret");
    std::string flipped = good;
    flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
    const std::pair<std::string, const char*> cases[] = {
        {good + "\n", CryptoService::kDecodeFailed},
        {" " + good, CryptoService::kDecodeFailed},
        {"abc", CryptoService::kDecodeFailed},
        {"QQ==QQ==", CryptoService::kDecodeFailed},
        {"QR==", CryptoService::kDecodeFailed},  // non-zero trailing bits
        {"", CryptoService::kInvalidValue},
        {"AAAAAAAAAAAAAAAA", CryptoService::kInvalidValue},          // 12 bytes
        {"AAAAAAAAAAAAAAAAAAAA", CryptoService::kDecryptFailed},      // 15 bytes
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", CryptoService::kDecryptFailed},  // 27 bytes
        {flipped, CryptoService::kDecryptFailed},
    };
    for (const auto& [stored, error] : cases) {
        SCOPED_TRACE(stored);
        auto decrypted = service_->decrypt(stored);
        ASSERT_FALSE(decrypted);
        EXPECT_EQ(decrypted.error(), error);
    }
}

TEST_F(CryptoServiceTest, AnotherIdentityCannotDecrypt) {
    auto other = CryptoService::create_for_identity("machine-b");
    ASSERT_TRUE(other);
    auto decrypted = other->decrypt(*service_->encrypt("secret"));
    ASSERT_FALSE(decrypted);
    EXPECT_EQ(decrypted.error(), CryptoService::kDecryptFailed);
}

TEST_F(CryptoServiceTest, DefaultServiceRoundTrips) {
    auto service = CryptoService::create();
    ASSERT_TRUE(service);
    EXPECT_EQ(*service->decrypt(*service->encrypt("value")), "value");
    EXPECT_FALSE(machine_identity().empty());
}

TEST(FallbackIdentity, UsesUserThenUsernameAndKeepsAnEmptyUser) {
    {
        ScopedEnv user("USER", std::string());
        ScopedEnv username("USERNAME", std::string("bob"));
        EXPECT_TRUE(fallback_machine_identity().ends_with(":"));
    }
    {
        ScopedEnv user("USER", std::nullopt);
        ScopedEnv username("USERNAME", std::string("bob"));
        EXPECT_TRUE(fallback_machine_identity().ends_with(":bob"));
    }
    {
        ScopedEnv user("USER", std::nullopt);
        ScopedEnv username("USERNAME", std::nullopt);
        EXPECT_TRUE(fallback_machine_identity().ends_with(":unknown"));
    }
}

}  // namespace
}  // namespace rudevezivi::services

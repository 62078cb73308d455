#include "shell/recording_shell.hpp"

#include "runtime/runtime.hpp"
#include "app/minisign.hpp"
#include "app/updater.hpp"
#include "app_context/asset_table.hpp"
#include "net/http_server.hpp"
#include "temp_home.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <mutex>
#include <thread>

namespace rudevezivi::app::updater {
namespace {

using testing::HasSubstr;
using util::Json;

// An Ed25519 key pair in minisign form.
class SigningKey {
public:
    explicit SigningKey(std::string key_id) : key_id_(std::move(key_id)) {
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(context);
        EVP_PKEY_keygen(context, &key_);
        EVP_PKEY_CTX_free(context);
    }
    ~SigningKey() { EVP_PKEY_free(key_); }

    std::string public_key_base64() const {
        unsigned char raw[32];
        std::size_t length = sizeof(raw);
        EVP_PKEY_get_raw_public_key(key_, raw, &length);
        std::string line = util::base64_encode("Ed" + key_id_ + std::string(reinterpret_cast<char*>(raw), length));
        return util::base64_encode("untrusted comment: minisign public key\n" + line + "\n");
    }
    // A prehashed ("ED") signature file, Base64-encoded as the manifest carries it.
    std::string sign(std::string_view data, std::string trusted = "timestamp:1") const {
        unsigned char digest[64];
        unsigned int digest_length = 0;
        EVP_Digest(data.data(), data.size(), digest, &digest_length, EVP_blake2b512(), nullptr);
        std::string signature = raw_sign(std::string(reinterpret_cast<char*>(digest), digest_length));
        std::string global = raw_sign(signature + trusted);
        std::string file = "untrusted comment: signature\n" + util::base64_encode("ED" + key_id_ + signature) +
                           "\ntrusted comment: " + trusted + "\n" + util::base64_encode(global) + "\n";
        return util::base64_encode(file);
    }

private:
    std::string raw_sign(std::string_view message) const {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_);
        unsigned char out[64];
        std::size_t length = sizeof(out);
        EVP_DigestSign(context, out, &length, reinterpret_cast<const unsigned char*>(message.data()), message.size());
        EVP_MD_CTX_free(context);
        return std::string(reinterpret_cast<char*>(out), length);
    }
    std::string key_id_;
    EVP_PKEY* key_ = nullptr;
};

TEST(MinisignTest, AcceptsOnlyTheRightKeyDataAndComment) {
    SigningKey key("12345678");
    SigningKey other("abcdefgh");
    const std::string data = "package bytes";
    EXPECT_TRUE(minisign::verify(data, key.sign(data), key.public_key_base64()));
    struct Case {
        const char* name;
        std::string data;
        std::string signature;
        const char* error;
    };
    const std::string tampered_comment = [&] {
        auto file = util::base64_decode(key.sign(data)).value();
        file.replace(file.find("timestamp:1"), 11, "timestamp:2");
        return util::base64_encode(file);
    }();
    const Case cases[] = {
        {"OtherData", "package bytez", key.sign(data), "signature verification failed"},
        {"OtherKey", data, other.sign(data), "different key"},
        {"TamperedTrustedComment", data, tampered_comment, "trusted comment"},
        {"NotBase64", data, "%%%", "not valid base64"},
        {"Empty", data, "", "malformed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto verified = minisign::verify(c.data, c.signature, key.public_key_base64());
        ASSERT_FALSE(verified);
        EXPECT_THAT(verified.error(), HasSubstr(c.error));
    }
}

TEST(UpdateProgressTest, PercentFollowsTheAnnouncedTotal) {
    EXPECT_EQ(progress_payload(50, 200).dump(), R"({"downloaded":50,"percent":25,"total":200})");
    EXPECT_EQ(progress_payload(10, std::nullopt).dump(), R"({"downloaded":10,"percent":null,"total":null})");
    EXPECT_EQ(progress_payload(10, 0)["percent"], 4294967295u);
    EXPECT_EQ(progress_payload(300, 200)["percent"], 150);
}

// The update service on loopback: a manifest and a package.
class FakeUpdateServer {
public:
    FakeUpdateServer() : server_(io_.get_executor()) {
        server_.add("GET", "/v1/update/latest", [this](net::HttpServerRequest&) {
            std::lock_guard lock(mutex_);
            if (manifest_status_ == 204)
                return net::text_response(204, "");
            return net::text_response(manifest_status_, manifest_, "application/json");
        });
        server_.add("GET", "/pkg", [this](net::HttpServerRequest&) {
            std::lock_guard lock(mutex_);
            ++downloads_;
            return net::text_response(200, package_, "application/octet-stream");
        });
        port_ = server_.listen("127.0.0.1", 0).value();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~FakeUpdateServer() {
        server_.stop(std::chrono::milliseconds(200));
        io_.stop();
        thread_.join();
    }
    std::string base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }
    void offer(std::string version, std::string package, std::string signature, std::string notes = "") {
        std::lock_guard lock(mutex_);
        Json manifest{{"version", version}, {"pub_date", "2026-12-01T00:00:00Z"}};
        if (!notes.empty())
            manifest["notes"] = notes;
        manifest["platforms"] = {{"linux-x86_64", {{"url", base_url() + "/pkg"}, {"signature", signature}}}};
        manifest_ = manifest.dump();
        manifest_status_ = 200;
        package_ = std::move(package);
    }
    void answer_no_content() {
        std::lock_guard lock(mutex_);
        manifest_status_ = 204;
    }
    int downloads() {
        std::lock_guard lock(mutex_);
        return downloads_;
    }

private:
    boost::asio::io_context io_;
    net::HttpServer server_;
    std::thread thread_;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::string manifest_ = "{}";
    int manifest_status_ = 200;
    std::string package_;
    int downloads_ = 0;
};

class UpdaterTest : public testing::Test {
protected:
    app_context::UpdaterConfig config(std::string base) const {
        return {base + "/v1/update/latest", key_.public_key_base64()};
    }
    Updater updater(std::string base) const {
        return Updater::build(config(std::move(base)), app_context::SemVer::parse("0.12.8").value()).value();
    }
    SigningKey key_{"k1k2k3k4"};
    FakeUpdateServer server_;
};

TEST_F(UpdaterTest, CheckReportsOnlyNewerReleases) {
    server_.offer("0.13.0", "p", "sig", "Fixes");
    auto newer = updater(server_.base_url()).check();
    ASSERT_TRUE(newer) << newer.error();
    ASSERT_TRUE(newer->has_value());
    EXPECT_EQ((*newer)->version, "0.13.0");
    EXPECT_EQ((*newer)->body, "Fixes");

    for (const char* version : {"0.12.8", "0.12.7", "v0.12.8"}) {
        SCOPED_TRACE(version);
        server_.offer(version, "p", "sig");
        auto same = updater(server_.base_url()).check();
        ASSERT_TRUE(same) << same.error();
        EXPECT_FALSE(same->has_value());
    }
    server_.answer_no_content();
    EXPECT_FALSE(updater(server_.base_url()).check().value().has_value());

    auto unreachable = updater("http://127.0.0.1:1").check();
    EXPECT_FALSE(unreachable);
}

TEST_F(UpdaterTest, RefusesPlainHttpToRemoteHosts) {
    auto built = Updater::build({"http://updates.example.com/v1/update/latest", key_.public_key_base64()},
                                app_context::SemVer{});
    ASSERT_FALSE(built);
    EXPECT_THAT(built.error(), HasSubstr("HTTPS"));
}

TEST_F(UpdaterTest, DownloadVerifiesBeforeAnythingIsInstalled) {
    const std::string package = std::string(100000, 'x') + "new build";
    server_.offer("1.0.0", package, key_.sign(package));
    auto u = updater(server_.base_url());
    auto update = u.check().value().value();
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    auto bytes = u.download(update, [&](std::size_t chunk, std::optional<std::uint64_t> announced) {
        received += chunk;
        total = announced;
    });
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, package);
    EXPECT_EQ(received, package.size());
    EXPECT_EQ(total, package.size());

    test_support::TempDir dir;
    const auto target = dir.path() / "rudevezivi";
    ASSERT_TRUE(util::write_file_atomic(target, "old build"));
    ASSERT_TRUE(u.install(*bytes, target));
    EXPECT_EQ(util::read_file(target).value(), package);
    EXPECT_NE(std::filesystem::status(target).permissions() & std::filesystem::perms::owner_exec,
              std::filesystem::perms::none);

    server_.offer("1.0.0", package, key_.sign("something else"));
    auto bad = u.download(u.check().value().value(), {});
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error(), HasSubstr("signature"));
}

// The start-up check and the install command, against the fake service.
class UpdateFlowTest : public UpdaterTest {
protected:
    UpdateFlowTest() {
        ::setenv("RUDEVEZIVI_UPDATE_BASE_URL", server_.base_url().c_str(), 1);
        ::setenv("RUDEVEZIVI_UPDATE_PUBKEY", key_.public_key_base64().c_str(), 1);
        context_ = app_context::build_context(assets_).value();
        ::unsetenv("RUDEVEZIVI_UPDATE_BASE_URL");
        ::unsetenv("RUDEVEZIVI_UPDATE_PUBKEY");
        app_.set_context(&*context_);
    }
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        auto future = boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future);
        EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return future.get();
    }
    test_support::TempHome home_;
    test_support::RecordingShell shell_;
    runtime::Runtime runtime_{runtime::RuntimeOptions{2, 2}};
    shell::AppHandle app_{shell_, runtime_};
    app_context::EmbeddedAssets assets_;
    std::optional<app_context::AppContext> context_;
};

TEST_F(UpdateFlowTest, StartupCheckAnnouncesOnlyANewerRelease) {
    server_.offer("0.12.8", "p", "s");
    run(check_for_update(app_));
    EXPECT_TRUE(shell_.events().empty());

    server_.offer("0.13.1", "p", "s");
    run(check_for_update(app_));
    auto events = shell_.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "app-update-available");
    EXPECT_EQ(events[0].payload.dump(), R"({"body":"","version":"0.13.1"})");
}

TEST_F(UpdateFlowTest, InstallRefusesMissingAndBadlySignedUpdates) {
    ::setenv("RUDEVEZIVI_LANGUAGE", "en", 1);
    server_.offer("0.12.8", "p", "s");
    auto none = run(install_update(app_));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "No update is available");
    EXPECT_EQ(server_.downloads(), 0);
    EXPECT_TRUE(shell_.events().empty());

    const std::string package = "unsigned build";
    server_.offer("0.13.0", package, SigningKey("zzzzzzzz").sign(package));
    auto bad = run(install_update(app_));
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error(), HasSubstr("signature"));
    EXPECT_FALSE(app_.restart_requested()) << "nothing installed, no restart";
    auto events = shell_.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "app-update-progress");
    EXPECT_EQ(events.back().payload["downloaded"], package.size());
    ::unsetenv("RUDEVEZIVI_LANGUAGE");
}

}  // namespace
}  // namespace rudevezivi::app::updater

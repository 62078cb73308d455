#include "commands/ai_config_commands.hpp"
#include "commands/media_settings_commands.hpp"
#include "services/ai_config.hpp"
#include "services/hosted_service.hpp"
#include "services/services_fixture.hpp"
#include "support/fake_http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace rudevezivi::commands {
namespace {

namespace asio = boost::asio;
namespace hosted_service = services::hosted_service;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using services::testing::ServicesTest;
using util::Json;

constexpr const char* kManaged = "rudevezivi-managed";
constexpr const char* kFlash = "rudevezivi-managed-flash";

Json provider(const std::string& id, const std::string& key = "", const std::string& name = "Mine") {
    return Json{{"id", id},          {"name", name},      {"api_key", key},
                {"base_url", nullptr}, {"model", "m-1"},  {"enabled", true},
                {"protocol", "anthropic"}, {"effort_level", "high"}};
}

std::vector<std::string> ids_of(const Json& settings) {
    std::vector<std::string> ids;
    for (const auto& entry : settings.at("providers"))
        ids.push_back(entry.at("id").get<std::string>());
    return ids;
}

class AiConfigCommandsTest : public ServicesTest {
protected:
    void SetUp() override {
        ServicesTest::SetUp();
        register_ai_config_commands(registry_);
        hosted_service::set_service_base_url(std::string("http://127.0.0.1:9"));
    }
    void TearDown() override {
        hosted_service::set_service_base_url(std::nullopt);
        hosted_service::set_hosted_service_token_provider({});
        ServicesTest::TearDown();
    }

    util::Result<Json> call(const std::string& name, Json args = Json::object()) {
        const CommandEntry* entry = registry_.find(name);
        if (entry == nullptr || !entry->async)
            return util::fail("no async command " + name);
        CommandArgs command_args(name, &args);
        // Blocking work resumes the handler on `io`, so keep it running until the handler ends.
        asio::io_context io;
        auto work = asio::make_work_guard(io);
        std::optional<util::Result<Json>> result;
        asio::co_spawn(io, entry->async(command_args), [&](std::exception_ptr error, util::Result<Json> value) {
            result = error ? util::Result<Json>(util::fail("handler threw")) : std::move(value);
            work.reset();
        });
        io.run();
        return std::move(*result);
    }

    void write_ai(const Json& ai) const {
        Json settings = minimal_settings();
        settings["ai"] = ai;
        write_settings(settings);
    }

    static void use_token(std::optional<std::string> token) {
        hosted_service::set_hosted_service_token_provider([token] { return token; });
    }

    CommandRegistry registry_;
};

TEST_F(AiConfigCommandsTest, GetPutsFreshHostedEntriesInFrontAndDefaultsTheActiveOne) {
    struct Case {
        const char* name;
        Json stored;
        std::string active;
        std::vector<std::string> ids;
    };
    Json stale_hosted = provider(kFlash, "", "Old flash name");
    stale_hosted["model"] = "old-model";
    const std::vector<Case> cases = {
        {"empty active", Json{{"active_provider", ""}, {"providers", Json::array()}}, kManaged, {kManaged, kFlash}},
        {"own active kept",
         Json{{"active_provider", "b"}, {"providers", {provider("a"), provider("b")}}, {"managed_effort_level", "low"}},
         "b",
         {kManaged, kFlash, "a", "b"}},
        {"stored hosted entry",
         Json{{"active_provider", kFlash}, {"providers", {provider("a"), stale_hosted}}},
         kFlash,
         {kManaged, kFlash, "a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_ai(c.stored);
        auto reply = call("get_ai_config");
        ASSERT_TRUE(reply.has_value()) << reply.error();
        EXPECT_EQ(reply->at("active_provider"), c.active);
        EXPECT_THAT(ids_of(*reply), ElementsAreArray(c.ids));
        const std::string effort = c.stored.value("managed_effort_level", "medium");
        EXPECT_EQ(reply->at("managed_effort_level"), effort);
        for (const char* id : {kManaged, kFlash}) {
            const auto& hosted = reply->at("providers").at(id == std::string(kManaged) ? 0 : 1);
            EXPECT_EQ(hosted.at("base_url"), "http://127.0.0.1:9/v1");
            EXPECT_EQ(hosted.at("api_key"), "");
            EXPECT_EQ(hosted.at("protocol"), "openai");
            EXPECT_EQ(hosted.at("effort_level"), effort);
            EXPECT_THAT(hosted.at("name").get<std::string>(), HasSubstr("(Managed)"));
        }
        // Reading never writes: the stored active id and entries stay as they were.
        EXPECT_EQ(settings_json().at("ai").at("active_provider"), c.stored.at("active_provider"));
        EXPECT_EQ(settings_json().at("ai").at("providers").size(), c.stored.at("providers").size());
    }
}

TEST_F(AiConfigCommandsTest, SaveStoresOwnEntriesWithEncryptedKeysAndGetReturnsThemMasked) {
    write_ai(Json{{"active_provider", ""}, {"providers", Json::array()}});
    Json hosted_in_list = provider(kManaged);
    const Json config = {{"active_provider", "custom-1"},
                         {"providers", {hosted_in_list, provider("custom-1", "sk-very-secret-1"), provider(kFlash),
                                        provider("custom-2", "")}},
                         {"managed_effort_level", "high"}};
    auto saved = call("save_ai_config", Json{{"config", config}});
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_TRUE(saved->is_null());

    EXPECT_THAT(settings_text(), Not(HasSubstr("sk-very-secret-1")));
    const Json stored = settings_json().at("ai");
    EXPECT_THAT(ids_of(stored), ElementsAreArray({"custom-1", "custom-2"}));
    EXPECT_NE(stored.at("providers").at(0).at("api_key"), "");
    EXPECT_EQ(stored.at("providers").at(1).at("api_key"), "");
    EXPECT_EQ(stored.at("managed_effort_level"), "high");

    // A fresh read of the file (not the cache) gives the key back masked: keys are write-only.
    services::settings_store::clear_cache();
    auto reply = call("get_ai_config");
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->at("active_provider"), "custom-1");
    EXPECT_THAT(ids_of(*reply), ElementsAreArray({kManaged, kFlash, "custom-1", "custom-2"}));
    EXPECT_EQ(reply->at("providers").at(2), provider("custom-1", mask_key("sk-very-secret-1")));
    EXPECT_THAT(reply->dump(), Not(HasSubstr("sk-very-secret-1")));
    EXPECT_EQ(reply->at("providers").at(3), provider("custom-2", ""));

    // Saved back as read, the masked key keeps the stored key; a typed key replaces it.
    ASSERT_TRUE(call("save_ai_config", Json{{"config", *reply}}).has_value());
    services::settings_store::clear_cache();
    auto kept = services::ai_config::load_config();
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->providers.at(0).api_key, "sk-very-secret-1");
    Json changed = *reply;
    changed["providers"][2]["api_key"] = "sk-new";
    ASSERT_TRUE(call("save_ai_config", Json{{"config", changed}}).has_value());
    services::settings_store::clear_cache();
    EXPECT_EQ(services::ai_config::load_config()->providers.at(0).api_key, "sk-new");
}

TEST_F(AiConfigCommandsTest, SaveChecksTheActiveProviderAgainstTheList) {
    struct Case {
        const char* name;
        std::string active;
        Json providers;
        std::string stored_active;
    };
    const std::vector<Case> cases = {
        {"hosted id kept", kFlash, Json::array({provider("a")}), kFlash},
        {"listed id kept", "b", Json::array({provider("a"), provider("b")}), "b"},
        {"unknown id becomes the first entry", "gone", Json::array({provider("a"), provider("b")}), "a"},
        {"unknown id without entries", "gone", Json::array(), ""},
        {"only hosted entries", "gone", Json::array({provider(kManaged)}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_ai(Json{{"active_provider", ""}, {"providers", Json::array()}});
        auto saved = call("save_ai_config",
                          Json{{"config", {{"active_provider", c.active}, {"providers", c.providers}}}});
        ASSERT_TRUE(saved.has_value()) << saved.error();
        EXPECT_EQ(settings_json().at("ai").at("active_provider"), c.stored_active);
    }
}

TEST_F(AiConfigCommandsTest, BadArgumentsAndUnreadableSettingsChangeNothing) {
    write_ai(Json{{"active_provider", "a"}, {"providers", {provider("a", "k")}}});
    const std::string before = settings_text();
    Json no_model = provider("x");
    no_model.erase("model");
    struct Case {
        const char* name;
        Json args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"missing", Json::object(),
         "invalid args `config` for command `save_ai_config`: command save_ai_config missing required key config"},
        {"not an object", Json{{"config", "text"}},
         "invalid args `config` for command `save_ai_config`: config: invalid type: string, expected struct AiSettings"},
        {"entry without model",
         Json{{"config", {{"active_provider", "x"}, {"providers", {no_model}}}}},
         "invalid args `config` for command `save_ai_config`: config.providers[0].model: missing field `model`"},
        {"providers not a list",
         Json{{"config", {{"active_provider", "x"}, {"providers", 3}}}},
         "invalid args `config` for command `save_ai_config`: config.providers: invalid type: number, expected a sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto saved = call("save_ai_config", c.args);
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error(), c.error);
        EXPECT_EQ(settings_text(), before);
    }

    write_settings_text("{ not json");
    auto read = call("get_ai_config");
    ASSERT_FALSE(read.has_value());
    EXPECT_FALSE(read.error().empty());
    auto saved = call("save_ai_config", Json{{"config", {{"active_provider", ""}, {"providers", Json::array()}}}});
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(settings_text(), "{ not json");
}

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST_F(AiConfigCommandsTest, TokenBalanceAsksTheRelayWithTheServiceToken) {
    use_token("tok-123");
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::optional<std::int64_t> balance;
        std::string error_prefix;
    };
    const std::vector<Case> cases = {
        {"ok", 200, R"({"balance": 1200, "currency": "credits"})", 1200, ""},
        {"zero", 200, R"({"balance": 0})", 0, ""},
        {"unauthorized", 401, R"({"error": "bad token"})", std::nullopt, "Failed to query balance, HTTP 401 Unauthorized"},
        {"server error", 503, "down", std::nullopt, "Failed to query balance, HTTP 503 Service Unavailable"},
        {"no balance", 200, R"({"credits": 5})", std::nullopt, "Failed to parse the balance: missing field `balance`"},
        {"fractional", 200, R"({"balance": 1.5})", std::nullopt, "Failed to parse the balance: invalid type: floating point"},
        {"not json", 200, "<html>", std::nullopt, "Failed to parse the balance: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::FakeHttpServer relay;
        hosted_service::set_service_base_url(relay.base_url() + "/");
        relay.respond("GET", "/v1/token/balance", c.status, c.body);
        auto balance = call("get_token_balance");
        if (c.balance) {
            ASSERT_TRUE(balance.has_value()) << balance.error();
            EXPECT_EQ(*balance, Json(*c.balance));
        } else {
            ASSERT_FALSE(balance.has_value());
            EXPECT_THAT(balance.error(), StartsWith(c.error_prefix));
        }
        auto request = relay.wait_for_requests(1);
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(request->method, "GET");
        EXPECT_EQ(request->header("authorization"), "Bearer tok-123");
        EXPECT_EQ(relay.requests().size(), 1u);  // never retried
    }
}

TEST_F(AiConfigCommandsTest, TokenBalanceFailsWithoutTokenOrRelay) {
    test_support::FakeHttpServer relay;
    relay.respond("GET", "/v1/token/balance", 200, R"({"balance": 1})");
    hosted_service::set_service_base_url(relay.base_url());
    for (std::optional<std::string> token : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
        use_token(token);
        auto balance = call("get_token_balance");
        ASSERT_FALSE(balance.has_value());
        EXPECT_THAT(balance.error(), HasSubstr("sign in"));
    }
    EXPECT_TRUE(relay.requests().empty());

    use_token("tok");
    hosted_service::set_service_base_url(fmt::format("http://127.0.0.1:{}", closed_port()));
    auto balance = call("get_token_balance");
    ASSERT_FALSE(balance.has_value());
    EXPECT_THAT(balance.error(), StartsWith("Failed to request the balance: "));
    EXPECT_THAT(balance.error(), Not(HasSubstr("tok")));
}

TEST_F(AiConfigCommandsTest, TheRelayHostIsASettingKeptAcrossSaves) {
    use_token("tok");
    test_support::FakeHttpServer relay;
    relay.respond("GET", "/v1/token/balance", 200, R"({"balance": 7})");
    hosted_service::set_service_base_url(fmt::format("http://127.0.0.1:{}", closed_port()));
    write_ai(Json{{"active_provider", ""}, {"providers", Json::array()}, {"relay_base_url", relay.base_url() + "/"}});
    auto balance = call("get_token_balance");
    ASSERT_TRUE(balance.has_value()) << balance.error();
    EXPECT_EQ(*balance, 7);
    // The page saves without the relay address; the stored one stays.
    ASSERT_TRUE(call("save_ai_config", Json{{"config", {{"active_provider", ""}, {"providers", Json::array()}}}}).has_value());
    services::settings_store::clear_cache();
    EXPECT_EQ(settings_json().at("ai").at("relay_base_url"), relay.base_url() + "/");
}

TEST_F(AiConfigCommandsTest, TextsFollowTheInterfaceLanguage) {
    Json settings = minimal_settings();
    settings["ui"]["language"] = "zh-CN";
    write_settings(settings);
    auto config = call("get_ai_config");
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(config->at("providers").at(0).at("name"), "DeepSeek V4 Pro（平台托管）");
    EXPECT_EQ(config->at("providers").at(1).at("name"), "DeepSeek V4.1 Flash（平台托管）");

    test_support::FakeHttpServer relay;
    relay.respond("GET", "/v1/token/balance", 401, "{}");
    hosted_service::set_service_base_url(relay.base_url());
    use_token("tok");
    auto balance = call("get_token_balance");
    ASSERT_FALSE(balance.has_value());
    EXPECT_EQ(balance.error(), "查询余额失败，HTTP 401 Unauthorized");
}

TEST(BalanceReplyTest, ReadsTheBalanceMember) {
    struct Case {
        const char* body;
        std::optional<std::int64_t> balance;
        const char* error;
    };
    const std::vector<Case> cases = {
        {R"({"balance": -42})", -42, ""},
        {R"({"note": {"balance": 1}, "balance": 7})", 7, ""},
        {R"({"balance": 9223372036854775807})", INT64_MAX, ""},
        {"[5]", 5, ""},
        {"[]", std::nullopt, "invalid length 0, expected struct BalanceResp with 1 element"},
        {R"({"balance": 1, "balance": 2})", std::nullopt, "duplicate field `balance`"},
        {R"({"balance": 9223372036854775808})", std::nullopt, "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"balance": "12"})", std::nullopt, "invalid type: string, expected i64"},
        {R"({"balance": null})", std::nullopt, "invalid type: null, expected i64"},
        {"42", std::nullopt, "invalid type: number, expected struct BalanceResp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto balance = parse_balance_reply(c.body);
        if (c.balance) {
            ASSERT_TRUE(balance.has_value()) << balance.error();
            EXPECT_EQ(*balance, *c.balance);
        } else {
            ASSERT_FALSE(balance.has_value());
            EXPECT_EQ(balance.error(), c.error);
        }
    }
}

TEST_F(AiConfigCommandsTest, RegistersTheThreeCommandsAsAsync) {
    for (const char* name : {"get_ai_config", "save_ai_config", "get_token_balance"}) {
        SCOPED_TRACE(name);
        const CommandEntry* entry = registry_.find(name);
        ASSERT_NE(entry, nullptr);
        EXPECT_TRUE(entry->async);
        EXPECT_FALSE(entry->sync);
    }
}

}  // namespace
}  // namespace rudevezivi::commands

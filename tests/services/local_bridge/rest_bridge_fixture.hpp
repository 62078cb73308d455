#pragma once

// A running bridge on loopback ports with a fake extension and HTTP helpers, for the REST tests.
#include "net/http_client.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/runtime.hpp"
#include "services/local_bridge/bridge.hpp"
#include "services/local_bridge/native.hpp"
#include "services/local_bridge/restapi/callbacks.hpp"
#include "services/local_bridge/restapi/handler.hpp"
#include "services/local_bridge/restapi/server.hpp"
#include "services/local_bridge/restapi/task_handler.hpp"
#include "services/local_bridge/startup.hpp"
#include "services/local_bridge/task/in_process.hpp"
#include "services/local_bridge/user_text.hpp"
#include "services/local_bridge/websocket/server.hpp"
#include "services/settings_store.hpp"
#include "support/fake_extension_client.hpp"
#include "support/temp_home.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <numeric>
#include <set>
#include <mutex>
#include <random>
#include <thread>

namespace rudevezivi::services::local_bridge::testing_support {

using namespace std::chrono_literals;
using test_support::FakeExtensionClient;
using testing::HasSubstr;
using util::Json;
namespace asio = boost::asio;

template <class T>
inline T run(asio::awaitable<T> task) {
    return asio::co_spawn(runtime::Runtime::global().executor(), std::move(task), asio::use_future).get();
}

struct Header {
    std::string name;
    std::string value;
};

class Http {
public:
    explicit Http(std::uint16_t port) : base_(fmt::format("http://127.0.0.1:{}", port)) {}
    net::HttpResponse send(std::string method, const std::string& path, std::string body = {},
                           std::vector<Header> headers = {}) const {
        net::HttpRequest request;
        request.method = std::move(method);
        request.url = base_ + path;
        request.body = std::move(body);
        request.total_timeout = 20s;
        for (auto& h : headers)
            request.headers.set(h.name, h.value);
        auto response = client_.send(request);
        EXPECT_TRUE(response) << (response ? "" : response.error());
        return response ? *response : net::HttpResponse{};
    }
    net::HttpResponse json(std::string method, const std::string& path, const Json& body,
                           std::vector<Header> headers = {}) const {
        headers.push_back({"Content-Type", "application/json"});
        return send(std::move(method), path, util::to_compact_json(body), std::move(headers));
    }

private:
    std::string base_;
    net::HttpClient client_;
};

inline Json body_json(const net::HttpResponse& response) {
    auto parsed = util::parse_json(response.body);
    return parsed ? *parsed : Json();
}

// The app's side of the write guard, controlled by each test.
struct FakeApp {
    std::mutex mutex;
    std::optional<std::filesystem::path> workspace;
    std::map<std::string, std::string> accounts;  // instance -> account
    std::set<std::string> managed;

    std::shared_ptr<restapi::AppHandle> handle() {
        auto app = std::make_shared<restapi::AppHandle>();
        app->workspace_folder = [this]() -> asio::awaitable<std::optional<std::filesystem::path>> {
            std::optional<std::filesystem::path> folder;
            {
                std::lock_guard lock(mutex);
                folder = workspace;
            }
            co_return folder;
        };
        app->account_by_instance = [this](const std::string&, const std::string& instance) -> std::optional<std::string> {
            std::lock_guard lock(mutex);
            auto it = accounts.find(instance);
            return it == accounts.end() ? std::nullopt : std::optional(it->second);
        };
        app->ensure_managed_account = [this](std::filesystem::path, std::string platform,
                                             std::string account) -> asio::awaitable<util::Result<void>> {
            bool managed_now = false;
            {
                std::lock_guard lock(mutex);
                managed_now = managed.contains(account);
            }
            if (managed_now)
                co_return util::Result<void>{};
            co_return util::fail(
                fmt::format("The {} account is not managed. Add it in Account Management first.", platform));
        };
        return app;
    }
};

// Test routes plugged into the X group beside its built-in routes.
inline void mount_probe_routes(restapi::RouteGroup& group) {
    using namespace restapi;
    group.add("GET", "/probe", [](AppState state, Request& request) -> asio::awaitable<Response> {
        auto query = handler::parse_query(request.query).value();
        co_return co_await handler::bridge_get(state, "duduZivir", "request.query_probe", query, request,
                                               state.timeout_ms);
    });
    group.add("POST", "/probe_write", [](AppState state, Request& request) -> asio::awaitable<Response> {
        auto query = handler::parse_query(request.query).value();
        auto body = handler::read_json_body(request);
        if (auto* rejection = std::get_if<Response>(&body))
            co_return std::move(*rejection);
        co_return co_await handler::bridge_write(state, "x", "request.probe_write", std::get<Json>(std::move(body)),
                                                 query, request, state.timeout_ms);
    });
}

inline std::optional<Json> respond(const Json& request) {
    const auto mode = request["payload"].value("mode", "ok");
    if (mode == "silent")
        return std::nullopt;
    if (mode == "none")
        return Json{{"id", request["id"]}, {"type", "response.success"}, {"source", "duduZivir"},
                    {"target", "ZuvorEdarazAva"}, {"timestamp", 0}};
    if (mode == "business")
        return FakeExtensionClient::reply_to(request, {{"success", false}, {"error", "boom"}});
    if (mode == "error")
        return FakeExtensionClient::error_reply_to(request, "E42", "bad thing");
    return FakeExtensionClient::reply_to(request, {{"echo", request["payload"]}, {"type", request["type"]},
                                                   {"source", request["source"]}, {"target", request["target"]}});
}

class BridgeTest : public testing::Test {
protected:
    void SetUp() override {
        set_english_predicate([] { return true; });
        restapi::clear_route_groups();
        restapi::register_route_group("/api/v1/x", mount_probe_routes);
        config::Config cfg;
        cfg.ws.listen = {{"127.0.0.1", 0, true}};
        cfg.rest.listen = {{"127.0.0.1", 0, true}, {"127.0.0.1", 0, false}};
        cfg.timeout_ms = 400;
        auto started = run(bridge::start_with_cfg(app_.handle(), cfg, home_.path() / "tasks"));
        ASSERT_TRUE(started) << started.error().text();
        handle_ = bridge::current();
        ASSERT_TRUE(handle_);
        http_.emplace(handle_->rest_port());
    }
    void TearDown() override {
        extension_.reset();
        handle_.reset();
        run(bridge::stop());
        restapi::clear_route_groups();
        set_english_predicate(nullptr);
    }
    FakeExtensionClient& connect(bool serve = true, std::string instance = "instance-1") {
        test_support::FakeExtensionOptions options;
        options.instance_id = instance;
        auto client = FakeExtensionClient::connect(runtime::Runtime::global().executor(), handle_->ws_port(), options);
        EXPECT_TRUE(client);
        extension_ = std::move(*client);
        EXPECT_TRUE(extension_->hello());
        if (serve)
            extension_->serve(respond);
        return *extension_;
    }

    test_support::TempHome home_;
    FakeApp app_;
    std::shared_ptr<bridge::BridgeHandle> handle_;
    std::optional<Http> http_;
    std::unique_ptr<FakeExtensionClient> extension_;
};

inline std::string part_bytes(std::size_t index, std::size_t size) {
    std::string bytes(size, '\0');
    std::mt19937_64 generator(index + 7);
    for (std::size_t at = 0; at < size; at += 8) {
        const auto word = generator();
        std::memcpy(bytes.data() + at, &word, std::min<std::size_t>(8, size - at));
    }
    return bytes;
}

// Creates, fills out of order (one part re-sent), seals, starts, reads back as the owner, uploads
// a result, completes over the WebSocket and reads the result.
inline void upload_round_trip(const Http& http, FakeExtensionClient& extension, std::size_t part_size, std::size_t parts) {

    auto created = body_json(http.json("POST", "/api/v1/tasks",
                                         {{"clientName", "duduZivir"}, {"instanceId", "instance-1"},
                                          {"taskKind", "media.upload"}, {"inputMode", "chunked_binary"},
                                          {"params", {{"totalParts", 99}, {"executionEnv", "page"}}}}));
    EXPECT_EQ(created["state"], "created");
    const std::string id = created["taskId"];
    const std::string base = "/api/v1/tasks/" + id;

    std::vector<std::size_t> order(parts);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(3));
    EXPECT_EQ(http.send("PUT", base + "/input/3", "stale bytes").status, 200);  // re-sent below
    for (auto index : order)
        EXPECT_EQ(http.send("PUT", fmt::format("{}/input/{}", base, index), part_bytes(index, part_size)).status, 200);
    EXPECT_EQ(http.send("PUT", fmt::format("{}/input/{}", base, parts), std::string(9 * 1024 * 1024, 'x')).status, 413);

    auto early_read = http.send("GET", base + "/input/0", {}, {{"x-client-name", "duduZivir"}, {"x-instance-id", "instance-1"}});
    EXPECT_EQ(body_json(early_read)["code"], "READ_FAILED");
    auto sealed = http.json("POST", base + "/seal",
                              {{"totalParts", parts}, {"totalBytes", parts * part_size}, {"contentType", "video/mp4"}});
    EXPECT_EQ(body_json(sealed), (Json{{"inputRef", "task-store://" + id}, {"ok", true}, {"state", "ready"}}));
    EXPECT_EQ(http.send("PUT", base + "/input/0", "late").status, 409);

    EXPECT_EQ(http.send("POST", base + "/start").status, 200);
    auto start = extension.next_request();
    EXPECT_TRUE(start);
    EXPECT_EQ((*start)["type"], "request.start_task");
    EXPECT_EQ((*start)["id"], "cmd-" + id);
    const auto& params = (*start)["payload"]["params"];
    EXPECT_EQ(params["totalParts"], parts);
    EXPECT_EQ(params["executionEnv"], "page");
    EXPECT_EQ(params["transferChunkBytes"], 31457280);

    // The extension reads every part back as its owner.
    for (std::size_t index = 0; index < parts; ++index) {
        auto part = http.send("GET", fmt::format("{}/input/{}?clientName=&instanceId=instance-1", base, index), {},
                                {{"x-client-name", "duduZivir"}});
        EXPECT_EQ(part.status, 200);
        EXPECT_TRUE(part.body == part_bytes(index, part_size)) << "part " << index;
    }
    auto stranger = http.send("GET", base + "/input/0", {}, {{"x-client-name", "duduZivir"}, {"x-instance-id", "other"}});
    EXPECT_EQ(body_json(stranger), (Json{{"code", "FORBIDDEN"}, {"detail", "owner mismatch for duduZivir / other"},
                                         {"error", "FORBIDDEN"}}));

    auto uploaded = http.send("POST", base + "/result?clientName=duduZivir&instanceId=instance-1", R"({"mediaId":"m1"})",
                                {{"Content-Type", "application/json"}});
    const auto result_ref = body_json(uploaded)["resultRef"].get<std::string>();
    EXPECT_EQ(result_ref, "task-result://" + id + "/result.json");
    EXPECT_EQ(http.send("GET", base + "/result").status, 409);  // running, not completed
    EXPECT_TRUE(extension.send_json({{"id", "ev-1"}, {"type", "event.task_completed"}, {"source", "duduZivir"},
                                     {"target", "ZuvorEdarazAva"}, {"timestamp", 0},
                                     {"payload", {{"taskId", id}, {"state", "completed"}, {"phase", "done"},
                                                  {"resultRef", result_ref}}}}));
    Json status;
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(10ms)) {
        status = body_json(http.send("GET", base));
        if (status["state"] == "completed")
            break;
    }
    EXPECT_EQ(status["state"], "completed");
    auto result = http.send("GET", base + "/result");
    EXPECT_EQ(result.body, R"({"mediaId":"m1"})");
    EXPECT_EQ(result.headers.get("Content-Type").value_or(""), "application/json");
}


}  // namespace rudevezivi::services::local_bridge::testing_support

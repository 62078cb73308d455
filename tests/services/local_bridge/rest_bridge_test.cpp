#include "rest_bridge_fixture.hpp"

namespace rudevezivi::services::local_bridge {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using testing::HasSubstr;
using util::Json;
namespace asio = boost::asio;

TEST_F(BridgeTest, UploadsInPartsAndReturnsTheResult) {
    upload_round_trip(*http_, connect(false), 64 * 1024, 4);
}

TEST_F(BridgeTest, ForwardsAndMapsEveryFailure) {
    auto offline = http_->send("GET", "/api/v1/x/probe?mode=ok");
    EXPECT_EQ(offline.status, 503);
    EXPECT_EQ(body_json(offline), (Json{{"error", "duduZivir extension is not connected or installed"}}));

    connect();
    struct Case {
        const char* name;
        const char* query;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"Success", "mode=ok&count=20",
         200, R"({"echo":{"count":"20","mode":"ok"},"type":"request.query_probe","source":"ZuvorEdarazAva","target":"duduZivir"})"},
        {"InstanceFromQueryIsNotInPayload", "mode=ok&instanceId=instance-1",
         200, R"({"echo":{"mode":"ok"},"type":"request.query_probe","source":"ZuvorEdarazAva","target":"duduZivir"})"},
        {"NoPayload", "mode=none", 200, "null"},
        {"BusinessFailure", "mode=business", 502, R"({"error":"boom"})"},
        {"ExtensionError", "mode=error", 502, R"({"error":"E42: bad thing"})"},
        {"Timeout", "mode=silent", 504, R"({"error":"timeout after 0s"})"},
        {"UnknownInstance", "mode=ok&instanceId=zzz", 503, R"({"error":"duduZivir instance zzz not found"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = http_->send("GET", std::string("/api/v1/x/probe?") + c.query);
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(response.headers.get("Content-Type").value_or(""), "application/json");
    }
    // The header names the instance when the query leaves it empty.
    auto by_header = http_->send("GET", "/api/v1/x/probe?instanceId=&mode=ok", {}, {{"x-instance-id", "zzz"}});
    EXPECT_EQ(body_json(by_header)["error"], "duduZivir instance zzz not found");
}

TEST_F(BridgeTest, PacedGroupsCountOnlySuccessfulCalls) {
    connect();
    EXPECT_EQ(http_->send("GET", "/api/v1/x/timeline?mode=error").status, 502);  // uncounted
    EXPECT_EQ(http_->send("GET", "/api/v1/x/timeline?mode=ok").status, 200);
    auto refused = http_->send("GET", "/api/v1/x/timeline?mode=ok");
    EXPECT_EQ(refused.status, 429);
    EXPECT_TRUE(refused.headers.get("Retry-After").has_value());
    EXPECT_EQ(body_json(refused)["code"], "LOCAL_RATE_LIMITED");
    EXPECT_EQ(body_json(refused)["action"], "x.timeline");
    // Another instance has its own counters; the gate reads it from the header.
    EXPECT_EQ(http_->send("GET", "/api/v1/x/timeline?mode=ok", {}, {{"x-instance-id", "instance-1"}}).status, 200);
}

TEST_F(BridgeTest, WriteGuardRefusesUntilTheAccountIsManaged) {
    connect();
    const Json body = {{"instanceId", "instance-1"}, {"text", "hi"}};
    struct Case {
        const char* name;
        std::function<void(FakeApp&)> setup;
        int status;
        const char* code;  // "" for a forwarded write
    };
    const auto ws = home_.make_workspace();
    const Case cases[] = {
        {"NoWorkspace", [](FakeApp&) {}, 503, "WORKSPACE_NOT_OPEN"},
        {"UnknownAccount", [&](FakeApp& a) { a.workspace = ws; }, 503, "ACCOUNT_UNRESOLVED"},
        {"NotManaged", [](FakeApp& a) { a.accounts["instance-1"] = "acc-1"; }, 403, "ACCOUNT_NOT_MANAGED"},
        {"Managed", [](FakeApp& a) { a.managed.insert("acc-1"); }, 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(app_.mutex);
            c.setup(app_);
        }
        auto response = http_->json("POST", "/api/v1/x/probe_write", body);
        EXPECT_EQ(response.status, c.status) << response.body;
        auto json = body_json(response);
        if (*c.code) {
            EXPECT_EQ(json["code"], c.code);
            EXPECT_EQ(response.body.find("{\"code\""), 0u);  // keys in ascending order
        } else {
            EXPECT_EQ(json["echo"], body);  // the body is forwarded unchanged
        }
    }
}

TEST_F(BridgeTest, PluginInvokeSkipsTheGuardOnlyForReads) {
    connect();
    struct Case {
        const char* name;
        Json body;
        int status;
        const char* expect;  // substring of the answer
    };
    const Case cases[] = {
        {"ReadListed", {{"messageType", "request.navigate_tab"}, {"payload", {{"url", "u"}}}}, 200, "\"source\":\"zavlo\""},
        {"WriteNeedsWorkspace", {{"messageType", "command.xhs_like_note"}}, 503, "WORKSPACE_NOT_OPEN"},
        {"UnlistedQueryIsGuarded", {{"messageType", "command.query_xhs_user_notes"}}, 503, "WORKSPACE_NOT_OPEN"},
        {"NoPlatform", {{"messageType", "ping"}}, 403, "GENERIC_INVOKE_NOT_ALLOWED"},
        {"EmptyType", {{"messageType", ""}}, 400, "messageType is required"},
        {"MissingType", {{"payload", 1}}, 422, "messageType"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = http_->json("POST", "/api/v1/plugins/duduZivir/invoke", c.body);
        EXPECT_EQ(response.status, c.status);
        EXPECT_THAT(response.body, HasSubstr(c.expect));
    }
    auto listed = body_json(http_->send("GET", "/api/v1/instances"));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["instanceId"], "instance-1");
    EXPECT_EQ(http_->send("GET", "/api/v1/docs").status, 404);
    std::filesystem::create_directories(home_.data_dir());
    std::ofstream(home_.data_dir() / "bridge_api_docs.json") << "not json {";
    auto docs = http_->send("GET", "/api/v1/docs");
    EXPECT_EQ(docs.status, 200);
    EXPECT_EQ(docs.body, "not json {");
}

TEST_F(BridgeTest, RouterAnswersUnknownPathsMethodsLimitsHostsAndOrigins) {
    auto unknown = http_->send("GET", "/api/v1/nothing");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, "");
    EXPECT_EQ(http_->send("GET", "/api/v1/x/nothing").status, 404);

    auto wrong_method = http_->send("GET", "/api/v1/feishu/send");
    EXPECT_EQ(wrong_method.status, 405);
    EXPECT_THAT(std::string(wrong_method.headers.get("Allow").value_or("")), HasSubstr("POST"));
    EXPECT_THAT(std::string(http_->send("POST", "/api/v1/instances").headers.get("Allow").value_or("")),
                testing::AllOf(HasSubstr("GET"), HasSubstr("HEAD")));
    auto head = http_->send("HEAD", "/api/v1/instances");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");

    auto oversized = http_->send("PUT", "/api/v1/tasks/task_x/input/0", std::string(9 * 1024 * 1024, 'a'));
    EXPECT_EQ(oversized.status, 413);
    EXPECT_EQ(http_->send("GET", "/api/v1/tasks/task_x/input/abc").status, 400);

    auto rebound = http_->send("GET", "/api/v1/instances", {}, {{"Host", "attacker.example:20088"}});
    EXPECT_EQ(rebound.status, 403);
    EXPECT_EQ(http_->send("GET", "/api/v1/instances", {}, {{"Host", "localhost:20088"}}).status, 200);

    struct Case {
        const char* origin;
        bool allowed;
    };
    for (const Case c : {Case{"chrome-extension://abcdefghijklmnop", true}, Case{"https://evil.example", false}}) {
        SCOPED_TRACE(c.origin);
        auto preflight = http_->send("OPTIONS", "/api/v1/tasks/task_x/input/0", {},
                                     {{"Origin", c.origin}, {"Access-Control-Request-Method", "PUT"}});
        EXPECT_EQ(preflight.status, 200);
        EXPECT_EQ(preflight.headers.get("Access-Control-Allow-Origin").has_value(), c.allowed);
        EXPECT_THAT(std::string(preflight.headers.get("Vary").value_or("")), HasSubstr("access-control-request-method"));
        if (c.allowed) {
            EXPECT_EQ(preflight.headers.get("Access-Control-Max-Age").value_or(""), "600");
            EXPECT_EQ(preflight.headers.get("Access-Control-Allow-Headers").value_or(""),
                      "content-type,x-client-name,x-instance-id,authorization");
        }
        auto plain = http_->send("GET", "/api/v1/instances", {}, {{"Origin", c.origin}});
        EXPECT_EQ(plain.headers.get("Access-Control-Allow-Origin").has_value(), c.allowed);
    }
}

TEST_F(BridgeTest, CallbackRoutesAnswerUntilAndAfterRegistration) {
    auto early = http_->json("POST", "/api/v1/feishu/send", {{"text", "hi"}});
    EXPECT_EQ(early.status, 503);
    EXPECT_EQ(body_json(early)["error"], "handler_not_registered");
    EXPECT_EQ(http_->send("GET", "/oauth/callback?code=c&state=s").status, 503);

    native::register_callbacks(*handle_->callbacks);
    EXPECT_EQ(body_json(http_->json("POST", "/api/v1/feishu/send", {{"text", "  "}})), (Json{{"error", "text_required"}}));
    EXPECT_EQ(http_->json("POST", "/api/v1/feishu/send", Json::object()).status, 422);
    auto unconfigured = http_->json("POST", "/api/v1/feishu/send", {{"text", "hi"}});
    EXPECT_EQ(unconfigured.status, 503);
    EXPECT_EQ(body_json(unconfigured)["error"], "Feishu credentials are not configured; cannot send the message");

    auto none_pending = http_->send("GET", "/oauth/callback?code=c&state=s");
    EXPECT_EQ(none_pending.status, 400);
    EXPECT_THAT(none_pending.body, HasSubstr("no_pending_login"));

    auto [sender, receiver] = runtime::make_one_shot<native::OAuthCallbackOutcome>();
    native::set_oauth_callback_sender(std::move(sender));
    auto denied = http_->send("GET", "/oauth/callback?error=access_denied&error_description=%3Cb%3Eno%3C%2Fb%3E&code=c&state=s");
    EXPECT_EQ(denied.status, 400);
    EXPECT_THAT(denied.body, HasSubstr("access_denied: &lt;b&gt;no&lt;/b&gt;"));
    auto outcome = run(receiver.wait());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(std::get<std::string>(*outcome), "X authorization failed: access_denied: <b>no</b>");
    // Parameters are trimmed of Unicode white space (U+3000, U+00A0, U+2003) before the checks.
    struct TrimCase {
        const char* query;
        int status;
        std::string outcome;
    };
    const TrimCase trim_cases[] = {
        {"code=%E3%80%80&state=s", 400, "The OAuth callback is missing code or state"},
        {"error=%C2%A0denied%E2%80%83&code=c&state=s", 400, "X authorization failed: denied"},
    };
    for (const auto& c : trim_cases) {
        SCOPED_TRACE(c.query);
        auto [trim_sender, trim_receiver] = runtime::make_one_shot<native::OAuthCallbackOutcome>();
        native::set_oauth_callback_sender(std::move(trim_sender));
        EXPECT_EQ(http_->send("GET", std::string("/oauth/callback?") + c.query).status, c.status);
        auto got = run(trim_receiver.wait());
        ASSERT_TRUE(got && std::holds_alternative<std::string>(*got));
        EXPECT_EQ(std::get<std::string>(*got), c.outcome);
    }

    // Tokens go only to a connected extension instance.
    auto anonymous = http_->json("POST", "/api/v1/x/oauth/access-token", {{"twitter_id", "42"}});
    EXPECT_EQ(anonymous.status, 401);
    connect();
    auto no_workspace = http_->json("POST", "/api/v1/x/oauth/access-token", {{"twitter_id", "42"}},
                                    {{"x-instance-id", "instance-1"}});
    EXPECT_EQ(body_json(no_workspace), (Json{{"error", "token_unavailable"}}));
    EXPECT_EQ(http_->json("POST", "/api/v1/x/oauth/access-token", {{"twitter_id", " "}}, {{"x-instance-id", "instance-1"}}).status,
              400);
}

TEST_F(BridgeTest, TaskErrorsMissingPartCancelBeforeStartAndOfflineOwner) {
    auto& extension = connect(false);
    auto create = [&](const char* instance) {
        return body_json(http_->json("POST", "/api/v1/tasks", {{"clientName", "duduZivir"}, {"instanceId", instance}}))["taskId"]
            .get<std::string>();
    };
    // A declared part that never arrived.
    const auto missing = create("instance-1");
    ASSERT_EQ(http_->send("PUT", "/api/v1/tasks/" + missing + "/input/0", "zero").status, 200);
    auto negative = http_->send("PUT", "/api/v1/tasks/" + missing + "/input/-1", "junk");
    EXPECT_EQ(negative.status, 400);
    EXPECT_THAT(negative.body, HasSubstr("must not be negative"));
    const auto input_dir = home_.path() / "tasks" / missing / "input";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(input_dir), {}), 1) << "only part 0 is on disk";
    EXPECT_EQ(std::filesystem::status(input_dir / "part_000000").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_EQ(http_->json("POST", "/api/v1/tasks/" + missing + "/seal", {{"totalParts", 2}}).status, 200);
    auto gap = http_->send("GET", "/api/v1/tasks/" + missing + "/input/1", {}, {{"x-client-name", "duduZivir"}, {"x-instance-id", "instance-1"}});
    EXPECT_EQ(gap.status, 500);
    EXPECT_EQ(body_json(gap)["detail"], fmt::format("task {} part 1 is catastrophically missing from disk", missing));

    // Cancelled before start: nothing reaches the extension and it cannot start any more.
    const auto cancelled = create("instance-1");
    EXPECT_EQ(body_json(http_->send("POST", "/api/v1/tasks/" + cancelled + "/cancel")),
              (Json{{"ok", true}, {"state", "cancelled"}}));
    auto late_start = http_->send("POST", "/api/v1/tasks/" + cancelled + "/start");
    EXPECT_EQ(late_start.status, 409);
    EXPECT_EQ(body_json(late_start)["detail"], "invalid state transition: cancelled -> starting");
    EXPECT_FALSE(extension.next_request(200ms));
    EXPECT_EQ(http_->send("POST", "/api/v1/tasks/" + cancelled + "/cancel").status, 409);

    // The owner is not connected.
    const auto offline = create("ghost");
    ASSERT_EQ(http_->send("PUT", "/api/v1/tasks/" + offline + "/input/0", "x").status, 200);
    ASSERT_EQ(http_->json("POST", "/api/v1/tasks/" + offline + "/seal", {{"totalParts", 1}}).status, 200);
    auto refused = http_->send("POST", "/api/v1/tasks/" + offline + "/start");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(body_json(refused)["code"], "PLUGIN_OFFLINE");
    auto status = body_json(http_->send("GET", "/api/v1/tasks/" + offline));
    EXPECT_EQ(status["state"], "failed");
    EXPECT_EQ(status["phase"], "start");
    EXPECT_EQ(status["errorMessage"], "duduZivir instance ghost not found");

    // Ids from the path never reach outside the task folder.
    EXPECT_EQ(body_json(http_->json("POST", "/api/v1/tasks/..%2F..%2Fx/seal", Json::object()))["code"], "SEAL_FAILED");
    EXPECT_EQ(http_->send("GET", "/api/v1/tasks/task_unknown").status, 404);
    EXPECT_EQ(body_json(http_->json("POST", "/api/v1/tasks", {{"params", {1}}}))["code"], "INVALID_JSON");
}

TEST_F(BridgeTest, InProcessTasksRunWithoutHttp) {
    auto& extension = connect(false);
    auto bad_params = in_process::create_task_in_process("duduZivir", "instance-1", "ig.image_upload", "chunked_binary",
                                                         Json::array());
    ASSERT_FALSE(bad_params);
    EXPECT_THAT(bad_params.error(), testing::StartsWith("Task parameters must be a JSON object: "));

    auto id = in_process::create_task_in_process("duduZivir", "instance-1", "ig.image_upload", "chunked_binary",
                                                 Json::object());
    ASSERT_TRUE(id);
    EXPECT_TRUE(run(in_process::write_input_part_in_process(*id, 1, "second")));
    EXPECT_TRUE(run(in_process::write_input_part_in_process(*id, 0, "first")));
    EXPECT_FALSE(run(in_process::start_task_in_process(*id)));  // not sealed yet
    EXPECT_TRUE(run(in_process::seal_input_in_process(*id, 2, 11, "image/png")));
    ASSERT_TRUE(run(in_process::start_task_in_process(*id)));
    auto start = extension.next_request();
    ASSERT_TRUE(start);
    EXPECT_EQ((*start)["payload"]["params"]["contentType"], "image/png");
    EXPECT_EQ(in_process::get_task_in_process(*id)->state, task::TaskState::Starting);

    auto no_result = run(in_process::get_result_in_process(*id));
    ASSERT_FALSE(no_result);
    EXPECT_EQ(no_result.error(), "invalid result reference prefix: ");
    ASSERT_TRUE(run(in_process::cancel_task_in_process(*id)));
    auto cancel = extension.next_request();
    ASSERT_TRUE(cancel);
    EXPECT_EQ((*cancel)["type"], "request.cancel_task");
    EXPECT_EQ((*cancel)["id"], "cmd-cancel-" + *id);

    std::weak_ptr<restapi::TaskHandler> task_side = handle_->task_handler();
    handle_.reset();
    run(bridge::stop());
    EXPECT_TRUE(task_side.expired());  // released with the bridge, which ends its cleaner
    auto stopped = in_process::create_task_in_process("duduZivir", "", "", "", Json::object());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "Unable to connect to VorizEvovid (the in-process instance is not running)");
}

TEST(BridgeGuardTest, WithoutTheDesktopShellEveryWriteIsRefused) {
    test_support::TempHome home;
    config::Config cfg;
    cfg.ws.listen = {{"127.0.0.1", 0, true}};
    cfg.rest.listen = {{"127.0.0.1", 0, true}};
    auto handle = run(bridge::BridgeHandle::start_with_cfg(nullptr, cfg, home.path() / "tasks"));
    ASSERT_TRUE(handle);
    Http http((*handle)->rest_port());
    auto refused = http.json("POST", "/api/v1/plugins/duduZivir/invoke", {{"messageType", "command.dy_set_digg"}});
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(body_json(refused)["code"], "ACCOUNT_GUARD_UNAVAILABLE");
    run((*handle)->stop());
}

std::uint16_t free_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

TEST(BridgeStartupTest, PortConflictIsReportedThenRestartSucceeds) {
    test_support::TempHome home;
    set_english_predicate([] { return true; });
    asio::io_context io;
    auto holder = std::make_unique<asio::ip::tcp::acceptor>(
        io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto taken = holder->local_endpoint().port();
    auto settings = settings_store::default_local_bridge_config();
    settings.fern_crest_ws = {"127.0.0.1", free_port()};
    settings.rest_api = {"127.0.0.1", taken};
    ASSERT_TRUE(settings_store::update_local_bridge_config(settings));

    std::mutex mutex;
    std::vector<std::pair<std::string, Json>> events;
    startup::StartOptions options;
    options.events = [&](std::string name, Json payload) {
        std::lock_guard lock(mutex);
        events.emplace_back(std::move(name), std::move(payload));
    };
    options.task_root = home.path() / "tasks";
    startup::start(options);

    auto status = startup::current_runtime_status();
    EXPECT_EQ(status.state, startup::RuntimeState::PortConflict);
    ASSERT_EQ(status.conflicts.size(), 1u);
    EXPECT_EQ(status.conflicts[0].service, "REST API");
    EXPECT_FALSE(bridge::current());
    {
        std::lock_guard lock(mutex);
        auto it = std::find_if(events.begin(), events.end(), [](auto& e) { return e.first == "vorizevovid-port-conflict"; });
        ASSERT_NE(it, events.end());
        EXPECT_THAT(it->second["detail"].get<std::string>(), HasSubstr(fmt::format("REST API（127.0.0.1:{}）", taken)));
    }

    holder.reset();
    auto restarted = run(startup::restart_async());
    EXPECT_TRUE(restarted) << (restarted ? "" : restarted.error());
    EXPECT_EQ(startup::to_json(startup::current_runtime_status()), (Json{{"state", "running"}}));
    ASSERT_TRUE(bridge::current());
    EXPECT_TRUE(startup::rate_limit_snapshot().has_value());
    {
        std::lock_guard lock(mutex);
        auto it = std::find_if(events.begin(), events.end(), [](auto& e) { return e.first == "vorizevovid-instances-changed"; });
        ASSERT_NE(it, events.end());
        EXPECT_EQ(it->second["instanceCount"], 0);
        EXPECT_TRUE(it->second["changedAt"].get<std::string>().ends_with("+00:00"));
    }
    run(startup::stop_async());
    EXPECT_FALSE(bridge::current());
    EXPECT_EQ(startup::current_runtime_status().state, startup::RuntimeState::Stopped);
    set_english_predicate(nullptr);
}

}  // namespace
}  // namespace rudevezivi::services::local_bridge

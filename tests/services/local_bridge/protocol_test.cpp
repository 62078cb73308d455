#include "net/http_server.hpp"
#include "services/local_bridge/extension_origin.hpp"
#include "services/local_bridge/restapi/server.hpp"
#include "services/local_bridge/types/payloads.hpp"
#include "services/local_bridge/user_text.hpp"
#include "services/local_bridge/websocket/bridge.hpp"
#include "services/local_bridge/websocket/server.hpp"
#include "services/local_bridge/websocket/snapshot.hpp"
#include "util/ids.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

namespace rudevezivi::services::local_bridge {
namespace {

using testing::HasSubstr;
using util::Json;

struct PeekCase {
    const char* name;
    const char* frame;
    const char* id;    // nullptr: must fail
    const char* type;
};

void PrintTo(const PeekCase& c, std::ostream* os) { *os << c.name; }

const PeekCase peek_cases[] = {
    {"Plain", R"({"id":"1","type":"ping","payload":{}})", "1", "ping"},
    {"NoId", R"({"type":"x"})", "", "x"},
    {"PayloadNotDecoded", R"({"type":"reply","payload":{"a":[1,{"b":null}],"a":2},"id":"7"})", "7", "reply"},
    {"SurroundingWhitespace", " \n{\"type\":\"t\"}\t ", "", "t"},
    {"NullId", R"({"id":null,"type":"ping"})", nullptr, nullptr},
    {"MissingType", R"({"id":"1"})", nullptr, nullptr},
    {"TypeNotString", R"({"type":5})", nullptr, nullptr},
    {"DuplicateType", R"({"type":"ping","type":"ping","payload":{}})", nullptr, nullptr},
    {"TrailingCharacters", R"({"type":"ping"} x)", nullptr, nullptr},
    {"NotAnObject", R"(["type","ping"])", nullptr, nullptr},
    {"NotJson", "hello", nullptr, nullptr},
    {"Empty", "", nullptr, nullptr},
};

class PeekMessageTest : public testing::TestWithParam<PeekCase> {};

TEST_P(PeekMessageTest, ReadsIdAndTypeOnly) {
    const auto& c = GetParam();
    auto got = types::peek_message(c.frame);
    ASSERT_EQ(got.has_value(), c.id != nullptr) << (got ? got->type : got.error());
    if (!got)
        return;
    EXPECT_EQ(got->id, c.id);
    EXPECT_EQ(got->type, c.type);
}

INSTANTIATE_TEST_SUITE_P(All, PeekMessageTest, testing::ValuesIn(peek_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ReadCase {
    const char* name;
    const char* frame;
    const char* error;  // nullptr: must read; else a part of the error
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

const ReadCase hello_cases[] = {
    {"EmptyPayload", R"({"type":"client.hello","payload":{}})", nullptr},
    {"NoPayload", R"({"type":"client.hello"})", "missing field `payload`"},
    {"NullPayload", R"({"type":"client.hello","payload":null})", "payload"},
    {"StringPayload", R"({"type":"client.hello","payload":"x"})", "payload"},
    {"NullCapabilities", R"({"type":"client.hello","payload":{"capabilities":null}})", "payload.capabilities"},
    {"NullInstanceIdIsAbsent", R"({"type":"client.hello","payload":{"instanceId":null}})", nullptr},
    {"DuplicateNestedKey", R"({"type":"client.hello","payload":{"clientName":"a","clientName":"b"}})", "duplicate field `clientName`"},
    {"NullDefaultedString", R"({"type":"client.hello","payload":{"clientName":null}})", "payload.clientName"},
    {"UnknownKeysSkipped", R"({"type":"client.hello","extra":{"deep":[1,2,{"x":null}]},"payload":{"more":{"a":1},"clientName":"c"}})", nullptr},
    {"TimestampFraction", R"({"type":"client.hello","timestamp":15.0,"payload":{}})", "timestamp"},
    {"TimestampExponent", R"({"type":"client.hello","timestamp":1e3,"payload":{}})", "timestamp"},
    {"TimestampTooLarge", R"({"type":"client.hello","timestamp":9223372036854775808,"payload":{}})", "timestamp"},
    {"TimestampPlain", R"({"type":"client.hello","timestamp":1000,"payload":{}})", nullptr},
};

class ReadHelloTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadHelloTest, FollowsTheWireRules) {
    const auto& c = GetParam();
    auto got = types::read_message<types::ClientHelloPayload>(c.frame);
    ASSERT_EQ(got.has_value(), c.error == nullptr) << (got ? "read" : got.error());
    if (!got) {
        EXPECT_THAT(got.error(), HasSubstr(c.error));
    }
}

INSTANTIATE_TEST_SUITE_P(All, ReadHelloTest, testing::ValuesIn(hello_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadMessageTest, EmptyHelloHasDefaultsAndNoOptionals) {
    auto hello = types::read_message<types::ClientHelloPayload>(R"({"type":"client.hello","payload":{"instanceId":null}})");
    ASSERT_TRUE(hello) << hello.error();
    EXPECT_EQ(hello->id, "");
    EXPECT_EQ(hello->timestamp, 0);
    EXPECT_EQ(hello->payload.client_name, "");
    EXPECT_TRUE(hello->payload.capabilities.empty());
    EXPECT_FALSE(hello->payload.instance_id);
    EXPECT_FALSE(hello->payload.instance_name);
    EXPECT_FALSE(hello->payload.incognito);
}

const ReadCase ping_and_event_cases[] = {
    {"PingBare", R"({"type":"ping","payload":{}})", nullptr},
    {"PingAccountMissingLastChecked", R"({"type":"ping","payload":{"accounts":[{"platform":"xhs","status":"logged_in"}]}})", "payload.accounts[0]: missing field `lastCheckedAt`"},
    {"PingNegativeInterval", R"({"type":"ping","payload":{"heartbeatIntervalMs":-1}})", "heartbeatIntervalMs"},
    {"PingIntervalTooLarge", R"({"type":"ping","payload":{"heartbeatIntervalMs":4294967296}})", "heartbeatIntervalMs"},
    {"PingTabIdFraction", R"({"type":"ping","payload":{"accounts":[{"platform":"x","status":"s","lastCheckedAt":1,"tabId":1.5}]}})", "tabId"},
    {"PingAccountInfoNotObject", R"({"type":"ping","payload":{"accounts":[{"platform":"x","status":"s","lastCheckedAt":1,"account":"me"}]}})", "account"},
    {"ProgressAsNumber", R"({"type":"event.task_progress","payload":{"taskId":"t","state":"running","phase":"p","progress":50}})", nullptr},
    {"ProgressAsString", R"({"type":"event.task_progress","payload":{"taskId":"t","state":"running","phase":"p","progress":"50"}})", "progress"},
    {"ProgressWithoutPhase", R"({"type":"event.task_progress","payload":{"taskId":"t","state":"running","progress":1}})", "phase"},
    {"FailedWithoutPhase", R"({"type":"event.task_failed","payload":{"taskId":"t","state":"failed","errorCode":"E","errorMessage":"m"}})", nullptr},
    {"CancelledWithoutState", R"({"type":"event.task_cancelled","payload":{"taskId":"t"}})", "state"},
    {"CompletedWithoutResultRef", R"({"type":"event.task_completed","payload":{"taskId":"t","state":"s","phase":"p"}})", "resultRef"},
};

class ReadPingAndEventTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadPingAndEventTest, FollowsTheWireRules) {
    const auto& c = GetParam();
    auto type = types::peek_message(c.frame);
    ASSERT_TRUE(type);
    util::Result<void> got;
    auto check = [&](auto result) { got = result ? util::Result<void>{} : util::fail(result.error()); };
    if (type->type == "ping")
        check(types::read_message<types::PingPayload>(c.frame));
    else if (type->type == "event.task_progress")
        check(types::read_message<types::TaskProgressEvent>(c.frame));
    else if (type->type == "event.task_failed")
        check(types::read_message<types::TaskFailedEvent>(c.frame));
    else if (type->type == "event.task_cancelled")
        check(types::read_message<types::TaskCancelledEvent>(c.frame));
    else
        check(types::read_message<types::TaskCompletedEvent>(c.frame));
    ASSERT_EQ(got.has_value(), c.error == nullptr) << (got ? "read" : got.error());
    if (!got) {
        EXPECT_THAT(got.error(), HasSubstr(c.error));
    }
}

INSTANTIATE_TEST_SUITE_P(All, ReadPingAndEventTest, testing::ValuesIn(ping_and_event_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadMessageTest, PingKeepsAbsentAndEmptyAccountsApart) {
    auto absent = types::read_message<types::PingPayload>(R"({"type":"ping","payload":{"accounts":null}})");
    auto empty = types::read_message<types::PingPayload>(R"({"type":"ping","payload":{"accounts":[]}})");
    ASSERT_TRUE(absent && empty);
    EXPECT_FALSE(absent->payload.accounts);
    ASSERT_TRUE(empty->payload.accounts);
    EXPECT_TRUE(empty->payload.accounts->empty());
}

TEST(WriteMessageTest, WritesRecordsCompactlyInKeyOrder) {
    struct Case {
        const char* name;
        Json written;
        const char* want;
    };
    types::NavigateTabRequest no_tab{std::nullopt, "/home", "", ""};
    types::NavigateTabRequest tab_zero{0, "/home", "x", ""};
    const Case cases[] = {
        {"HelloAck",
         types::to_json(types::Message<types::ServerHelloAckPayload>{"h1", "server.hello_ack", "ZuvorEdarazAva", "duduZivir", 5, {}}),
         R"({"id":"h1","type":"server.hello_ack","source":"ZuvorEdarazAva","target":"duduZivir","timestamp":5,"payload":{"protocolName":"zavlo-vorizevovid","protocolVersion":"v1","serverName":"ZuvorEdarazAva","serverVersion":"0.1.0","heartbeatIntervalMs":20000}})"},
        {"PongEmptyObject", types::to_json(types::Message<types::EmptyPayload>{"p", "pong", "ZuvorEdarazAva", "", 1, {}}),
         R"({"id":"p","type":"pong","source":"ZuvorEdarazAva","target":"","timestamp":1,"payload":{}})"},
        {"OpenTabOnlyPath", types::payload_to_json(types::OpenTabRequest{"/p", "", ""}), R"({"path":"/p"})"},
        {"OpenTabAll", types::payload_to_json(types::OpenTabRequest{"/p", "xhs", "i"}), R"({"path":"/p","platform":"xhs","instanceId":"i"})"},
        {"NavigateWithoutTab", types::payload_to_json(no_tab), R"({"path":"/home"})"},
        {"NavigateTabZero", types::payload_to_json(tab_zero), R"({"tabId":0,"path":"/home","platform":"x"})"},
        {"StartTaskNoInputRefNullParams", types::payload_to_json(types::StartTaskRequest{"t", "upload", "", nullptr}),
         R"({"taskId":"t","taskKind":"upload","params":null})"},
        {"CloseTab", types::payload_to_json(types::CloseTabRequest{7, "", "i"}), R"({"tabId":7,"instanceId":"i"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = types::write_json(c.written);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, c.want);
    }
    EXPECT_FALSE(types::write_json(Json{{"bad", std::string("\xff\xfe")}}));
    EXPECT_EQ(types::start_task_message_id("42"), "cmd-42");
    EXPECT_EQ(types::cancel_task_message_id("42"), "cmd-cancel-42");
}

TEST(TabRequestBodyTest, ReadsOrNamesTheField) {
    EXPECT_EQ(types::read_open_tab_request(R"({"platform":"x"})").error(), "missing field `path`");
    EXPECT_EQ(types::read_close_tab_request(R"({"tabId":1,"tabId":2})").error(), "duplicate field `tabId`");
    EXPECT_THAT(types::read_close_tab_request(R"({"tabId":"1"})").error(), HasSubstr("tabId"));
    auto close = types::read_close_tab_request(R"({"tabId":3,"unknown":{"a":1}})");
    ASSERT_TRUE(close);
    EXPECT_EQ(types::write_json(types::payload_to_json(*close)).value(), R"({"tabId":3})");
    auto navigate = types::read_navigate_tab_request(R"({"tabId":null,"path":"/x"})");
    ASSERT_TRUE(navigate);
    EXPECT_FALSE(navigate->tab_id);
}

struct ReplyCase {
    const char* name;
    const char* frame;
    const char* error;    // nullptr: success
    const char* payload;  // expected payload on success
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

const ReplyCase reply_cases[] = {
    {"Success", R"({"id":"1","type":"response.success","payload":{"a":1}})", nullptr, R"({"a":1})"},
    {"NoPayload", R"({"id":"1","type":"response.success"})", nullptr, "null"},
    {"SuccessStringFalse", R"({"type":"r","payload":{"success":"false"}})", nullptr, R"({"success":"false"})"},
    {"OkFalseOtherType", R"({"type":"response.other","payload":{"ok":false,"error":"e"}})", nullptr, R"({"ok":false,"error":"e"})"},
    {"NotJson", "{oops", "decode_failed", nullptr},
    {"ErrorCodeEmptyMessage", R"({"type":"response.error","payload":{"code":"E1","message":""}})", "E1: The extension returned an error without a message", nullptr},
    {"ErrorNoPayload", R"({"type":"response.error"})", "UNKNOWN: The extension returned an error without a message", nullptr},
    {"ErrorNumberCode", R"({"type":"response.error","payload":{"code":5,"message":"m"}})", "UNKNOWN: m", nullptr},
    {"ErrorEmptyCode", R"({"type":"response.error","payload":{"code":"","message":"m"}})", ": m", nullptr},
    {"ErrorWithSuccessTrue", R"({"type":"response.error","payload":{"code":"C","message":"m","success":true}})", "C: m", nullptr},
    {"ExecActionOkFalse", R"({"type":"response.exec_action","payload":{"ok":false,"error":"blocked"}})", "blocked", nullptr},
    {"SuccessFalseNoError", R"({"type":"anything","payload":{"success":false}})", "VorizEvovid returned a business error (success/ok=false)", nullptr},
};

class ParseBridgeResponseTest : public testing::TestWithParam<ReplyCase> {
protected:
    ParseBridgeResponseTest() { set_english_predicate([] { return true; }); }
    ~ParseBridgeResponseTest() override { set_english_predicate(nullptr); }
};

TEST_P(ParseBridgeResponseTest, GivesPayloadOrTypedError) {
    const auto& c = GetParam();
    auto got = websocket::bridge::parse_bridge_response(c.frame);
    ASSERT_EQ(got.has_value(), c.error == nullptr) << (got ? got->dump() : got.error().text());
    if (got) {
        EXPECT_EQ(got->dump(), c.payload);
    } else {
        EXPECT_EQ(got.error().text(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(All, ParseBridgeResponseTest, testing::ValuesIn(reply_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SnapshotTest, WritesOptionalKeysOnlyWhenSet) {
    using namespace std::chrono;
    websocket::InstanceSnapshot bare;
    bare.client_name = "duduZivir";
    bare.instance_id = "TMP-1";
    bare.connected_at = system_clock::time_point(seconds(1'700'000'000));
    bare.last_seen_at = bare.connected_at + milliseconds(250);
    EXPECT_EQ(websocket::to_json(bare).dump(),
              R"({"clientName":"duduZivir","instanceId":"TMP-1","connectedAt":"2023-11-14T22:13:20Z","lastSeenAt":"2023-11-14T22:13:20.250Z","isTemporary":false})");
    bare.instance_name = "Work";
    bare.client_version = "1.0";
    bare.x_screen_name = "me";
    EXPECT_EQ(websocket::to_json(bare).dump(),
              R"({"clientName":"duduZivir","instanceId":"TMP-1","instanceName":"Work","clientVersion":"1.0","connectedAt":"2023-11-14T22:13:20Z","lastSeenAt":"2023-11-14T22:13:20.250Z","xScreenName":"me","isTemporary":false})");
    const auto base = system_clock::time_point(seconds(0));
    EXPECT_EQ(websocket::format_utc_rfc3339(base + microseconds(1500)), "1970-01-01T00:00:00.001500Z");
    EXPECT_EQ(websocket::format_utc_rfc3339(base + nanoseconds(7)), "1970-01-01T00:00:00.000000007Z");
}

TEST(HeartbeatTest, StaleMeansMoreThanTheLimitInWholeSeconds) {
    using namespace std::chrono;
    const auto seen = system_clock::time_point(seconds(1000));
    EXPECT_FALSE(websocket::is_stale(seen, seen + milliseconds(60'900), seconds(60)));
    EXPECT_FALSE(websocket::is_stale(seen, seen + seconds(60), seconds(60)));
    EXPECT_TRUE(websocket::is_stale(seen, seen + seconds(61), seconds(60)));
    EXPECT_FALSE(websocket::is_stale(seen, seen - seconds(100), seconds(60)));
}

TEST(ErrorTextTest, MatchesTheProtocolTexts) {
    using websocket::BridgeSendError;
    using websocket::WsError;
    namespace e = websocket::bridge_error;
    EXPECT_EQ((WsError{WsError::Kind::NotConnected, {}, "duduZivir", {}}).text(), "duduZivir extension is not connected or installed");
    EXPECT_EQ((WsError{WsError::Kind::AmbiguousTarget, {}, "c", "i1, i2"}).text(), "ambiguous_target: multiple c instances i1, i2, specify instanceId");
    EXPECT_EQ((BridgeSendError{e::Timeout{1}}).text(), "timeout after 1s");
    EXPECT_EQ((BridgeSendError{e::RateLimited{"x.like", "1h", 40, 40, 5}}).text(), "rate limited: x.like (1h)");
    EXPECT_EQ((BridgeSendError{e::WsSendFailed{"session closed"}}).text(), "ws_send_failed: session closed");
    EXPECT_TRUE(std::regex_match(util::uuid_v4(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
}

TEST(ListenHostTest, OnlyLoopbackAddressesAreLocal) {
    struct Case {
        const char* host;
        bool loopback;
    };
    for (const auto& c : {Case{"127.0.0.1", true}, Case{"127.1.2.3", true}, Case{"localhost", true}, Case{"LOCALHOST", true},
                          Case{"::1", true}, Case{"0.0.0.0", false}, Case{"::", false}, Case{"192.168.1.5", false},
                          Case{"127.0.0.1.example", false}, Case{"127.0.0", false}, Case{"", false}}) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(is_loopback_listen_host(c.host), c.loopback);
    }
}

TEST(ExposedListenerTest, RequestsMustNameTheirHostAndOrigin) {
    struct RestCase {
        const char* name;
        std::optional<std::string> host;
        bool exposed;
        bool refused;
    };
    const RestCase rest_cases[] = {
        {"LoopbackWithoutHost", std::nullopt, false, false},
        {"ExposedWithoutHost", std::nullopt, true, true},
        {"ExposedLoopbackHost", "127.0.0.1:20088", true, false},
        {"ExposedConfiguredHost", "192.168.1.5:20088", true, false},
        {"ExposedForeignHost", "evil.example:20088", true, true},
    };
    for (const auto& c : rest_cases) {
        SCOPED_TRACE(c.name);
        auto guard = restapi::host_guard({"192.168.1.5"}, c.exposed);
        net::HttpServerRequest request;
        if (c.host)
            request.headers.set("Host", *c.host);
        auto answer = guard.before(request);
        EXPECT_EQ(answer.has_value(), c.refused);
        if (answer)
            EXPECT_EQ(answer->status, 403);
    }

    struct WsCase {
        const char* name;
        std::optional<std::string_view> origin;
        bool has_host;
        bool exposed;
        std::optional<std::string> refusal;
    };
    const std::string_view extension = "chrome-extension://abcdefghijklmnop";
    const WsCase ws_cases[] = {
        {"LoopbackLocalProgram", std::nullopt, true, false, std::nullopt},
        {"ExposedLocalProgram", std::nullopt, true, true, "Origin and Host required"},
        {"ExposedExtension", extension, true, true, std::nullopt},
        {"ExposedExtensionWithoutHost", extension, false, true, "Origin and Host required"},
        {"WebPage", "https://evil.example", true, false, "Forbidden origin"},
    };
    for (const auto& c : ws_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(websocket::upgrade_refusal(c.origin, c.has_host, c.exposed), c.refusal);
    }
}

}  // namespace
}  // namespace rudevezivi::services::local_bridge

#include "radaviz/mcp/mcp_transport.hpp"

#include "radaviz/mcp/jsonrpc.hpp"
#include "radaviz/mcp/mcp_oauth_discovery.hpp"

#include "net/http_client.hpp"
#include "net/sse_parser.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace radaviz::mcp {
namespace {

using Json = nlohmann::json;
using rudevezivi::util::Result;
using rudevezivi::util::fail;
namespace net = rudevezivi::net;
using Clock = std::chrono::steady_clock;

// A stream that ends before its answer is resumed at most this often.
constexpr int max_resumptions = 5;
constexpr std::chrono::milliseconds default_retry{1000};
constexpr std::chrono::seconds close_timeout{5};

std::string excerpt(std::string_view body) {
    return rudevezivi::util::truncate_chars(rudevezivi::util::to_valid_utf8(rudevezivi::util::trim(body)), 300, "…");
}

bool is_event_stream(const net::HttpHeaders& headers) {
    return rudevezivi::util::to_lower_ascii(headers.get("Content-Type").value_or("")).starts_with("text/event-stream");
}

// What one response (or resumed stream) gave for the request being waited on.
struct Exchange {
    std::optional<Json> reply;
    std::string last_event_id;
    std::optional<std::chrono::milliseconds> retry;
    bool event_stream = false;
};

class HttpTransport final : public McpTransport {
public:
    explicit HttpTransport(HttpEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

    ~HttpTransport() override {
        // A session the server numbered is ended explicitly; a server that does not allow it answers 405.
        std::optional<std::string> session;
        {
            std::lock_guard lock(mutex_);
            session = session_id_;
        }
        if (!session)
            return;
        net::HttpRequest request = base_request("DELETE");
        request.total_timeout = close_timeout;
        if (auto sent = client_.send(request); !sent)
            spdlog::debug("MCP server '{}': ending the session failed: {}", endpoint_.server_name, sent.error());
    }

    void set_protocol_version(std::string version) override {
        std::lock_guard lock(mutex_);
        protocol_version_ = std::move(version);
    }

    Result<Json> request(std::string_view method, Json params, std::chrono::milliseconds timeout) override {
        const std::int64_t id = next_id_++;
        const Json message = jsonrpc_message(method, std::move(params), id);
        const auto deadline = Clock::now() + timeout;
        auto failed = [&](std::string_view why) {
            return fail(fmt::format("MCP server '{}': '{}' failed: {}", endpoint_.server_name, method, why));
        };

        net::HttpRequest request = base_request("POST");
        request.body = message.dump(-1, ' ', false, Json::error_handler_t::replace);
        Exchange exchange;
        auto response = send_and_read(request, id, deadline, exchange);
        if (!response)
            return failed(response.error());
        if (auto status = check_status(*response, method); !status)
            return std::unexpected(status.error());
        remember_session(*response);
        if (!exchange.event_stream && !exchange.reply) {
            auto reply = find_json_reply(response->body, id);
            if (!reply)
                return fail(fmt::format("MCP server '{}' gave no answer to '{}': {}", endpoint_.server_name, method,
                                        reply.error()));
            exchange.reply = std::move(*reply);
        }
        // A stream that ended before the answer is picked up again where it stopped.
        for (int attempt = 0; !exchange.reply && attempt < max_resumptions; ++attempt) {
            if (exchange.last_event_id.empty())
                break;
            const auto wait = exchange.retry.value_or(default_retry);
            if (Clock::now() + wait >= deadline)
                return failed("timed out waiting for the answer");
            std::this_thread::sleep_for(wait);
            net::HttpRequest resume = base_request("GET");
            resume.headers.set("Accept", "text/event-stream");
            resume.headers.set("Last-Event-ID", exchange.last_event_id);
            auto resumed = send_and_read(resume, id, deadline, exchange);
            if (!resumed)
                return failed(resumed.error());
            if (auto status = check_status(*resumed, method); !status)
                return std::unexpected(status.error());
        }
        if (!exchange.reply)
            return fail(fmt::format("MCP server '{}' gave no answer to '{}': the event stream ended before it",
                                    endpoint_.server_name, method));
        return reply_result(*exchange.reply, endpoint_.server_name, method);
    }

    Result<void> notify(std::string_view method, Json params) override {
        net::HttpRequest request = base_request("POST");
        request.body = jsonrpc_message(method, std::move(params)).dump(-1, ' ', false, Json::error_handler_t::replace);
        request.total_timeout = std::chrono::seconds(30);
        auto response = client_.send(request);
        if (!response)
            return fail(fmt::format("MCP server '{}': '{}' failed: {}", endpoint_.server_name, method, response.error()));
        return check_status(*response, method);
    }

private:
    net::HttpRequest base_request(std::string method) {
        net::HttpRequest request;
        request.method = std::move(method);
        request.url = endpoint_.url;
        request.max_response_bytes = 64u * 1024 * 1024;
        for (const auto& [name, value] : endpoint_.headers)
            request.headers.set(name, value);
        if (endpoint_.bearer_token && !request.headers.contains("Authorization"))
            request.headers.set("Authorization", "Bearer " + *endpoint_.bearer_token);
        if (request.method == "POST")
            request.headers.set("Content-Type", "application/json");
        request.headers.set("Accept", "application/json, text/event-stream");
        std::lock_guard lock(mutex_);
        // The negotiated version once the session is initialised.
        if (!protocol_version_.empty())
            request.headers.set("MCP-Protocol-Version", protocol_version_);
        if (session_id_)
            request.headers.set("Mcp-Session-Id", *session_id_);
        return request;
    }

    // Sends `request`; an event stream is read as it arrives, answering the server's own requests and
    // stopping at the answer to `id`. A JSON body is left in the response for the caller.
    Result<net::HttpResponse> send_and_read(net::HttpRequest& request, std::int64_t id, Clock::time_point deadline,
                                            Exchange& exchange) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return fail("timed out");
        request.total_timeout = left;
        bool stream = false;
        std::string json_body;
        net::SseParser parser;
        const auto on_head = [&](int status, const net::HttpHeaders& headers) {
            stream = status >= 200 && status < 300 && is_event_stream(headers);
            if (stream)
                exchange.event_stream = true;
            if (auto session = headers.get("Mcp-Session-Id")) {
                std::lock_guard lock(mutex_);
                session_id_ = std::string(*session);
            }
        };
        const auto on_chunk = [&](std::string_view chunk) {
            if (!stream) {
                json_body.append(chunk);
                return true;
            }
            for (auto& event : parser.feed(chunk)) {
                if (take_event(event, id, exchange))
                    return false;
            }
            return true;
        };
        auto response = client_.stream(request, on_chunk, {}, on_head);
        if (!response)
            return response;
        if (stream && !exchange.reply) {
            for (auto& event : parser.finish()) {
                if (take_event(event, id, exchange))
                    break;
            }
        }
        if (response->ok() && !stream)
            response->body = std::move(json_body);
        return response;
    }

    // True once `event` is the answer to `id`.
    bool take_event(const net::SseEvent& event, std::int64_t id, Exchange& exchange) {
        if (!event.id.empty())
            exchange.last_event_id = event.id;
        if (event.retry_ms && *event.retry_ms >= 0)
            exchange.retry = std::chrono::milliseconds(*event.retry_ms);
        if (rudevezivi::util::trim(event.data).empty())
            return false;
        if (rudevezivi::util::json_depth_overflow(event.data))
            return false;
        Json message = Json::parse(event.data, nullptr, false);
        if (!message.is_object())
            return false;
        if (message.contains("method")) {
            if (message.contains("id"))
                answer_server_request(message);
            return false;
        }
        if (message.contains("id") && message["id"] == id && (message.contains("result") || message.contains("error"))) {
            exchange.reply = std::move(message);
            return true;
        }
        return false;
    }

    // The client offers no capabilities the server could call on; "ping" is answered, the rest refused.
    void answer_server_request(const Json& message) {
        Json answer = {{"jsonrpc", "2.0"}, {"id", message["id"]}};
        if (message["method"] == "ping")
            answer["result"] = Json::object();
        else
            answer["error"] = {{"code", -32601}, {"message", "Method not found"}};
        net::HttpRequest request = base_request("POST");
        request.body = answer.dump(-1, ' ', false, Json::error_handler_t::replace);
        request.total_timeout = std::chrono::seconds(30);
        if (auto sent = client_.send(request); !sent || !sent->ok())
            spdlog::debug("MCP server '{}': answering its request failed", endpoint_.server_name);
    }

    Result<void> check_status(const net::HttpResponse& response, std::string_view method) const {
        if (response.ok())
            return {};
        if (response.status == 401 || response.status == 403) {
            const auto challenge = response.headers.get("WWW-Authenticate");
            if (challenge)
                oauth::remember_auth_challenge(endpoint_.url, response.status, *challenge);
            if (response.status == 401)
                return fail(fmt::format("MCP server '{}' requires sign-in (HTTP 401 for '{}'); sign in to it first",
                                        endpoint_.server_name, method));
            if (challenge && oauth::parse_www_authenticate(*challenge).error == "insufficient_scope")
                return fail(fmt::format("MCP server '{}' needs a wider sign-in (HTTP 403 insufficient_scope for "
                                        "'{}'); sign in to it again",
                                        endpoint_.server_name, method));
        }
        return fail(fmt::format("MCP server '{}' answered HTTP {} for '{}': {}", endpoint_.server_name, response.status,
                                method, excerpt(response.body)));
    }

    void remember_session(const net::HttpResponse& response) {
        if (auto id = response.headers.get("Mcp-Session-Id")) {
            std::lock_guard lock(mutex_);
            session_id_ = std::string(*id);
        }
    }

    static Result<Json> find_json_reply(const std::string& body, std::int64_t id) {
        const auto matches = [&](const Json& message) {
            return message.is_object() && message.contains("id") && message["id"] == id &&
                   (message.contains("result") || message.contains("error"));
        };
        if (auto deep = rudevezivi::util::check_json_depth(body); !deep)
            return fail("the body is not usable JSON: " + deep.error());
        Json message = Json::parse(body, nullptr, false);
        if (message.is_discarded())
            return fail("the body is not JSON: " + excerpt(body));
        if (message.is_array()) {
            for (const auto& item : message) {
                if (matches(item))
                    return item;
            }
        }
        if (matches(message))
            return message;
        return fail("the body is no answer to the request: " + excerpt(body));
    }

    HttpEndpoint endpoint_;
    net::HttpClient client_;
    std::atomic<std::int64_t> next_id_{1};
    std::mutex mutex_;
    std::optional<std::string> session_id_;
    std::string protocol_version_;
};

}  // namespace

std::unique_ptr<McpTransport> make_http_transport(HttpEndpoint endpoint) {
    return std::make_unique<HttpTransport>(std::move(endpoint));
}

}  // namespace radaviz::mcp

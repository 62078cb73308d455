#include "radaviz/mcp/mcp_transport.hpp"

#include "radaviz/mcp/jsonrpc.hpp"

#include "net/http_client.hpp"
#include "net/sse_parser.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

namespace radaviz::mcp {
namespace {

using Json = nlohmann::json;
using rudevezivi::util::Result;
using rudevezivi::util::fail;
namespace net = rudevezivi::net;

std::string excerpt(std::string_view body) {
    return rudevezivi::util::truncate_chars(rudevezivi::util::to_valid_utf8(rudevezivi::util::trim(body)), 300, "…");
}

class HttpTransport final : public McpTransport {
public:
    explicit HttpTransport(HttpEndpoint endpoint) : endpoint_(std::move(endpoint)) {}

    Result<Json> request(std::string_view method, Json params, std::chrono::milliseconds timeout) override {
        const std::int64_t id = next_id_++;
        Json message = jsonrpc_message(method, std::move(params), id);
        auto response = post(message, timeout);
        if (!response)
            return fail(fmt::format("MCP server '{}': '{}' failed: {}", endpoint_.server_name, method, response.error()));
        if (auto status = check_status(*response, method); !status)
            return std::unexpected(status.error());
        remember_session(*response);
        auto reply = find_reply(*response, id);
        if (!reply)
            return fail(fmt::format("MCP server '{}' gave no answer to '{}': {}", endpoint_.server_name, method,
                                    reply.error()));
        return reply_result(*reply, endpoint_.server_name, method);
    }

    Result<void> notify(std::string_view method, Json params) override {
        Json message = jsonrpc_message(method, std::move(params));
        auto response = post(message, std::chrono::seconds(30));
        if (!response)
            return fail(fmt::format("MCP server '{}': '{}' failed: {}", endpoint_.server_name, method, response.error()));
        return check_status(*response, method);
    }

private:
    Result<net::HttpResponse> post(const Json& message, std::chrono::milliseconds timeout) {
        net::HttpRequest request;
        request.method = "POST";
        request.url = endpoint_.url;
        request.body = message.dump(-1, ' ', false, Json::error_handler_t::replace);
        request.total_timeout = timeout;
        request.max_response_bytes = 64u * 1024 * 1024;
        for (const auto& [name, value] : endpoint_.headers)
            request.headers.set(name, value);
        if (endpoint_.bearer_token && !request.headers.contains("Authorization"))
            request.headers.set("Authorization", "Bearer " + *endpoint_.bearer_token);
        request.headers.set("Content-Type", "application/json");
        request.headers.set("Accept", "application/json, text/event-stream");
        request.headers.set("MCP-Protocol-Version", "2025-06-18");
        {
            std::lock_guard lock(mutex_);
            if (session_id_)
                request.headers.set("Mcp-Session-Id", *session_id_);
        }
        return client_.send(request);
    }

    Result<void> check_status(const net::HttpResponse& response, std::string_view method) const {
        if (response.ok())
            return {};
        if (response.status == 401)
            return fail(fmt::format("MCP server '{}' requires sign-in (HTTP 401 for '{}'); sign in to it first",
                                    endpoint_.server_name, method));
        return fail(fmt::format("MCP server '{}' answered HTTP {} for '{}': {}", endpoint_.server_name, response.status,
                                method, excerpt(response.body)));
    }

    void remember_session(const net::HttpResponse& response) {
        if (auto id = response.headers.get("Mcp-Session-Id")) {
            std::lock_guard lock(mutex_);
            session_id_ = std::string(*id);
        }
    }

    static Result<Json> find_reply(const net::HttpResponse& response, std::int64_t id) {
        const auto content_type = rudevezivi::util::to_lower_ascii(response.headers.get("Content-Type").value_or(""));
        const auto matches = [&](const Json& message) {
            return message.is_object() && message.contains("id") && message["id"] == id &&
                   (message.contains("result") || message.contains("error"));
        };
        if (content_type.starts_with("text/event-stream")) {
            net::SseParser parser;
            auto events = parser.feed(response.body);
            auto rest = parser.finish();
            events.insert(events.end(), rest.begin(), rest.end());
            for (const auto& event : events) {
                if (rudevezivi::util::json_depth_overflow(event.data))
                    continue;
                Json message = Json::parse(event.data, nullptr, false);
                if (matches(message))
                    return message;
            }
            return fail("the event stream held no answer");
        }
        if (auto deep = rudevezivi::util::check_json_depth(response.body); !deep)
            return fail("the body is not usable JSON: " + deep.error());
        Json message = Json::parse(response.body, nullptr, false);
        if (message.is_discarded())
            return fail("the body is not JSON: " + excerpt(response.body));
        if (message.is_array()) {
            for (const auto& item : message) {
                if (matches(item))
                    return item;
            }
        }
        if (matches(message))
            return message;
        return fail("the body is no answer to the request: " + excerpt(response.body));
    }

    HttpEndpoint endpoint_;
    net::HttpClient client_;
    std::atomic<std::int64_t> next_id_{1};
    std::mutex mutex_;
    std::optional<std::string> session_id_;
};

}  // namespace

std::unique_ptr<McpTransport> make_http_transport(HttpEndpoint endpoint) {
    return std::make_unique<HttpTransport>(std::move(endpoint));
}

}  // namespace radaviz::mcp

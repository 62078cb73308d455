#include "radaviz/api/providers/chat_http.hpp"

#include "radaviz/api/client.hpp"
#include "radaviz/core/json_writer.hpp"
#include "runtime/channel.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/runtime.hpp"

#include <fmt/format.h>

#include <atomic>

namespace radaviz::api::chat_http {

namespace net = rudevezivi::net;
namespace runtime = rudevezivi::runtime;
namespace util = rudevezivi::util;

Client Client::make() {
    Client client;
    client.http = std::make_shared<net::HttpClient>();
    client.total_timeout = std::chrono::seconds(request_timeout_secs());
    return client;
}

net::HttpRequest Client::request(std::string method, std::string url) const {
    net::HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.total_timeout = total_timeout;
    if (total_timeout.count() > 0 && request.connect_timeout > total_timeout)
        request.connect_timeout = total_timeout;
    return request;
}

boost::asio::awaitable<util::Result<net::HttpResponse>> send(const Client& client, net::HttpRequest request) {
    auto http = client.http;
    auto job = [http, request = std::move(request)](const runtime::CancellationToken& token) {
        return http->send(request, [&token] { return token.is_cancelled(); });
    };
    co_return co_await runtime::global().spawn_blocking(std::string("chat completions request"), std::move(job));
}

namespace {

constexpr std::size_t body_channel_capacity = 64;

struct Head {
    bool streaming = false;
    util::Result<net::HttpResponse> response;
};

// Reads one streamed body on the blocking pool and queues its pieces.
struct BodyJob {
    std::shared_ptr<net::HttpClient> http;
    net::HttpRequest request;
    std::chrono::seconds stall_limit;
    runtime::Channel<BodyItem> channel;
    std::shared_ptr<runtime::OneShotSender<Head>> head;
    std::shared_ptr<std::atomic<bool>> abandoned;

    void operator()(const runtime::CancellationToken& token) {
        using Clock = std::chrono::steady_clock;
        bool head_sent = false;
        bool stalled = false;
        Clock::time_point last_piece = Clock::now();
        auto on_head = [&](int status, const net::HttpHeaders& headers) {
            if (status < 200 || status >= 300)
                return;
            head_sent = true;
            last_piece = Clock::now();
            net::HttpResponse response;
            response.status = status;
            response.headers = headers;
            (void)head->set(Head{true, std::move(response)});
        };
        auto on_chunk = [&](std::string_view chunk) {
            last_piece = Clock::now();
            return channel.blocking_send(BodyItem{BodyItem::Chunk{std::string(chunk)}}, token).has_value();
        };
        auto cancel = [&] {
            if (token.is_cancelled() || abandoned->load() || (head_sent && channel.is_closed()))
                return true;
            if (head_sent && Clock::now() - last_piece >= stall_limit) {
                stalled = true;
                return true;
            }
            return false;
        };
        auto result = http->stream(request, on_chunk, cancel, on_head);
        if (!head_sent) {
            (void)head->set(Head{false, std::move(result)});
            channel.close();
            return;
        }
        if (!channel.is_closed()) {
            BodyItem last{BodyItem::End{}};
            if (stalled)
                last.value = BodyItem::Stalled{};
            else if (!result)
                last.value = BodyItem::Failed{result.error()};
            (void)channel.blocking_send(std::move(last), token);
        }
        channel.close();
    }
};

class ChannelBody final : public BodyStream {
public:
    explicit ChannelBody(runtime::Channel<BodyItem> channel) : channel_(std::move(channel)) {}
    ~ChannelBody() override { channel_.close(); }

    boost::asio::awaitable<BodyItem> next() override {
        if (ended_)
            co_return BodyItem{BodyItem::End{}};
        auto item = co_await channel_.receive();
        if (!item) {
            ended_ = true;
            co_return BodyItem{BodyItem::Failed{"the stream's reader stopped"}};
        }
        if (!std::holds_alternative<BodyItem::Chunk>(item->value))
            ended_ = true;
        co_return std::move(*item);
    }

private:
    runtime::Channel<BodyItem> channel_;
    bool ended_ = false;
};

// Marks an opening as given up when the awaiting coroutine goes away before the head arrived.
struct OpenGuard {
    std::shared_ptr<std::atomic<bool>> abandoned;
    runtime::Channel<BodyItem> channel;
    bool armed = true;
    ~OpenGuard() {
        if (armed) {
            abandoned->store(true);
            channel.close();
        }
    }
};

}  // namespace

boost::asio::awaitable<util::Result<Opened>> open(const Client& client, net::HttpRequest request,
                                                  std::chrono::seconds stall_limit) {
    runtime::Channel<BodyItem> channel(body_channel_capacity);
    auto [head_sender, head_receiver] = runtime::make_one_shot<Head>();
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    BodyJob job{client.http, std::move(request), stall_limit, channel,
                std::make_shared<runtime::OneShotSender<Head>>(std::move(head_sender)), abandoned};
    OpenGuard guard{abandoned, channel};
    if (auto posted = runtime::global().post_blocking("chat completions stream", std::move(job)); !posted)
        co_return util::fail(posted.error());
    auto head = co_await head_receiver.wait();
    if (!head)
        co_return util::fail(head.error());
    if (!head->response)
        co_return util::fail(head->response.error());
    Opened opened;
    opened.head = std::move(*head->response);
    if (head->streaming) {
        guard.armed = false;
        opened.body = std::make_unique<ChannelBody>(channel);
    }
    co_return opened;
}

std::chrono::seconds default_stall_limit() {
    return std::chrono::seconds(std::max<std::uint64_t>(600, request_timeout_secs()));
}

namespace {

std::string_view reason_phrase(int status) {
    switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
    }
}

}  // namespace

std::string status_text(int status) {
    const auto phrase = reason_phrase(status);
    return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

std::optional<ProviderError> refuse_insecure(const core::ProviderId& provider, std::string_view url, bool has_key) {
    if (!has_key)
        return std::nullopt;
    auto reason = insecure_base_reason(url);
    if (!reason)
        return std::nullopt;
    return ProviderError{provider, ProviderError::AuthFailed{std::move(*reason)}};
}

std::string body_text(const nlohmann::json& body) { return core::json::compact_text(body); }

}  // namespace radaviz::api::chat_http

#pragma once

#include "net/http_client.hpp"
#include "radaviz/api/provider_error.hpp"
#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// The HTTP exchanges of the Chat Completions providers: buffered requests and streamed bodies, both
// run on the blocking pool.
namespace radaviz::api::chat_http {

// An HTTP client as a provider holds it: built once, with the total time-out of its requests.
struct Client {
    std::shared_ptr<rudevezivi::net::HttpClient> http;
    std::chrono::milliseconds total_timeout{0};

    // A client with the current process-wide request time-out.
    static Client make();
    rudevezivi::net::HttpRequest request(std::string method, std::string url) const;
};

// The whole exchange of one request with the body buffered; the error is the transport's text.
boost::asio::awaitable<rudevezivi::util::Result<rudevezivi::net::HttpResponse>> send(const Client& client,
                                                                                     rudevezivi::net::HttpRequest request);

// One item of a streamed body.
struct BodyItem {
    struct Chunk {
        std::string bytes;
    };
    struct End {};
    struct Failed {
        std::string error;
    };
    struct Stalled {};
    std::variant<Chunk, End, Failed, Stalled> value;
};

// The body of a 2xx answer as it arrives. Dropping it abandons the transfer.
class BodyStream {
public:
    virtual ~BodyStream() = default;
    // The next item; after End, Failed or Stalled it keeps answering End.
    virtual boost::asio::awaitable<BodyItem> next() = 0;
};

// A streamed request's answer: a 2xx head with its body to come, or a whole buffered non-2xx answer.
struct Opened {
    rudevezivi::net::HttpResponse head;
    std::unique_ptr<BodyStream> body;  // set for 2xx only
};

// Sends the request and waits for its head. `stall_limit` bounds each wait between body pieces.
boost::asio::awaitable<rudevezivi::util::Result<Opened>> open(const Client& client, rudevezivi::net::HttpRequest request,
                                                              std::chrono::seconds stall_limit);

// The longest wait for the next piece of a stream: the process-wide time-out, at least 600 s.
std::chrono::seconds default_stall_limit();

// "models endpoint returned 404 Not Found".
std::string status_text(int status);

// A key must not travel in clear to another machine: the refusal as an error of `provider` when `url`
// is plain http:// to a host other than loopback and a credential would be sent.
std::optional<ProviderError> refuse_insecure(const core::ProviderId& provider, std::string_view url, bool has_key);

// A JSON body as text (compact; invalid UTF-8 replaced).
std::string body_text(const nlohmann::json& body);

}  // namespace radaviz::api::chat_http

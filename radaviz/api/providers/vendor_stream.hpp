#pragma once

#include "radaviz/api/provider.hpp"
#include "radaviz/api/providers/chat_http.hpp"
#include "radaviz/api/stream_parser.hpp"

#include <chrono>
#include <deque>
#include <memory>
#include <string_view>

namespace radaviz::api {

// Turns the bytes of one streamed answer into items; an error item does not end the stream by itself.
class BodyDecoder {
public:
    using Items = std::deque<ProviderResult<StreamEvent>>;
    virtual ~BodyDecoder() = default;
    // Appends the items of one body piece (an empty one before the body is read); true when the
    // answer is complete and the rest is ignored.
    virtual bool feed(std::string_view bytes, Items& out) = 0;
    // The body ended (after the last piece, unless `feed` ended the answer first).
    virtual void finish(Items& out) = 0;
};

// A provider stream over a streamed body and a decoder. Read failures and stalls end it with
// "Stream read error: ..." / a stall error; the decoder decides everything else.
class DecodedEventStream final : public ProviderEventStream {
public:
    DecodedEventStream(ProviderId provider, std::unique_ptr<chat_http::BodyStream> body,
                       std::unique_ptr<BodyDecoder> decoder, std::chrono::seconds stall_limit);

    boost::asio::awaitable<std::optional<ProviderResult<StreamEvent>>> next() override;

private:
    void end();

    ProviderId provider_;
    std::unique_ptr<chat_http::BodyStream> body_;
    std::unique_ptr<BodyDecoder> decoder_;
    std::chrono::seconds stall_limit_;
    BodyDecoder::Items pending_;
    bool primed_ = false;
    bool ended_ = false;
};

namespace vendor_http {

// The error of a refused answer: the retry delay of its headers is kept on rate limits and server
// errors when `with_retry_after`.
void attach_retry_after(ProviderError& error, std::optional<std::chrono::nanoseconds> delay);
// "HTTP request failed: ..." with no status.
ProviderError transport_error(const ProviderId& provider, std::string_view text);
// The URL without its query string, for logs and error texts.
std::string_view without_query(std::string_view url);
// Removes `secret` (when not empty) from a text that may echo a request URL.
std::string redact(std::string text, std::string_view secret);
// An unsigned JSON count: a non-negative integer member, else 0.
std::uint64_t count_member(const nlohmann::json& object, std::string_view key);
// The text of a string member, else `fallback`.
std::string string_or(const nlohmann::json& object, std::string_view key, std::string_view fallback);

}  // namespace vendor_http

}  // namespace radaviz::api

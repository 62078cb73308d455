#pragma once

#include "radaviz/api/provider.hpp"
#include "radaviz/api/providers/chat_http.hpp"
#include "radaviz/api/stream_parser.hpp"

#include <deque>
#include <memory>
#include <string_view>
#include <vector>

namespace radaviz::api {

// Turns the lines of one event-stream body into stream events.
class ChatLineDecoder {
public:
    virtual ~ChatLineDecoder() = default;
    // Appends the events of one line (without its line feed); true when the line ends the stream.
    virtual bool feed_line(std::string_view line, std::vector<StreamEvent>& out) = 0;
    // The body ended without an end marker.
    virtual void finish(std::vector<StreamEvent>& out) = 0;
    // A finish reason or the end marker was seen.
    virtual bool finished() const = 0;
};

// A provider stream reading a streamed body line by line through a decoder. It ends after the end
// marker, or at the end of the body with "stream ended before a finish_reason or [DONE]" when no
// finish reason came; read failures and stalls end it with a stream error.
class ChatEventStream final : public ProviderEventStream {
public:
    ChatEventStream(ProviderId provider, std::unique_ptr<chat_http::BodyStream> body,
                    std::unique_ptr<ChatLineDecoder> decoder, std::chrono::seconds stall_limit);

    boost::asio::awaitable<std::optional<ProviderResult<StreamEvent>>> next() override;

private:
    void fail(std::string message);

    ProviderId provider_;
    std::unique_ptr<chat_http::BodyStream> body_;
    std::unique_ptr<ChatLineDecoder> decoder_;
    std::chrono::seconds stall_limit_;
    SseByteDecoder lines_;
    std::deque<ProviderResult<StreamEvent>> pending_;
    bool ended_ = false;
};

inline constexpr std::string_view stream_ended_early = "stream ended before a finish_reason or [DONE]";

}  // namespace radaviz::api

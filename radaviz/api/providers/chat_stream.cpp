#include "radaviz/api/providers/chat_stream.hpp"

#include <fmt/format.h>

namespace radaviz::api {

ChatEventStream::ChatEventStream(ProviderId provider, std::unique_ptr<chat_http::BodyStream> body,
                                 std::unique_ptr<ChatLineDecoder> decoder, std::chrono::seconds stall_limit)
    : provider_(std::move(provider)), body_(std::move(body)), decoder_(std::move(decoder)), stall_limit_(stall_limit) {}

void ChatEventStream::fail(std::string message) {
    pending_.emplace_back(std::unexpected(ProviderError{provider_, ProviderError::StreamError{std::move(message), {}}}));
    ended_ = true;
    body_.reset();
}

boost::asio::awaitable<std::optional<ProviderResult<StreamEvent>>> ChatEventStream::next() {
    while (pending_.empty() && !ended_) {
        auto item = co_await body_->next();
        if (auto* chunk = std::get_if<chat_http::BodyItem::Chunk>(&item.value)) {
            std::vector<StreamEvent> events;
            bool done = false;
            lines_.push_lines(chunk->bytes, [&](std::string_view line) {
                if (!done)
                    done = decoder_->feed_line(line, events);
            });
            for (auto& event : events)
                pending_.emplace_back(std::move(event));
            if (done) {
                ended_ = true;
                body_.reset();
            }
        } else if (std::holds_alternative<chat_http::BodyItem::End>(item.value)) {
            std::vector<StreamEvent> events;
            decoder_->finish(events);
            for (auto& event : events)
                pending_.emplace_back(std::move(event));
            if (!decoder_->finished())
                fail(std::string(stream_ended_early));
            ended_ = true;
            body_.reset();
        } else if (auto* failed = std::get_if<chat_http::BodyItem::Failed>(&item.value)) {
            fail("Stream read error: " + failed->error);
        } else {
            fail(fmt::format("Stream stalled: no data received for {}s; aborting to avoid hanging",
                             stall_limit_.count()));
        }
    }
    if (pending_.empty())
        co_return std::nullopt;
    auto front = std::move(pending_.front());
    pending_.pop_front();
    co_return front;
}

}  // namespace radaviz::api

#include "radaviz/api/providers/vendor_stream.hpp"

#include <fmt/format.h>

namespace radaviz::api {

DecodedEventStream::DecodedEventStream(ProviderId provider, std::unique_ptr<chat_http::BodyStream> body,
                                       std::unique_ptr<BodyDecoder> decoder, std::chrono::seconds stall_limit)
    : provider_(std::move(provider)), body_(std::move(body)), decoder_(std::move(decoder)), stall_limit_(stall_limit) {}

void DecodedEventStream::end() {
    ended_ = true;
    body_.reset();
}

boost::asio::awaitable<std::optional<ProviderResult<StreamEvent>>> DecodedEventStream::next() {
    if (!primed_) {
        // Items a decoder holds before any body byte (a first event) come out before the body is read.
        primed_ = true;
        if (decoder_->feed({}, pending_))
            end();
    }
    while (pending_.empty() && !ended_) {
        auto item = co_await body_->next();
        if (auto* chunk = std::get_if<chat_http::BodyItem::Chunk>(&item.value)) {
            if (decoder_->feed(chunk->bytes, pending_))
                end();
        } else if (std::holds_alternative<chat_http::BodyItem::End>(item.value)) {
            decoder_->finish(pending_);
            end();
        } else if (auto* failed = std::get_if<chat_http::BodyItem::Failed>(&item.value)) {
            pending_.emplace_back(std::unexpected(
                ProviderError{provider_, ProviderError::StreamError{"Stream read error: " + failed->error, {}}}));
            end();
        } else {
            pending_.emplace_back(std::unexpected(ProviderError{
                provider_, ProviderError::StreamError{
                               fmt::format("Stream read error: no data received for {}s", stall_limit_.count()), {}}}));
            end();
        }
    }
    if (pending_.empty())
        co_return std::nullopt;
    auto front = std::move(pending_.front());
    pending_.pop_front();
    co_return front;
}

namespace vendor_http {

void attach_retry_after(ProviderError& error, std::optional<std::chrono::nanoseconds> delay) {
    if (!delay)
        return;
    if (auto* limited = std::get_if<ProviderError::RateLimited>(&error.kind))
        limited->retry_after = delay;
    else if (auto* server = std::get_if<ProviderError::ServerError>(&error.kind))
        server->retry_after = delay;
}

ProviderError transport_error(const ProviderId& provider, std::string_view text) {
    return {provider, ProviderError::Other{std::nullopt, "HTTP request failed: " + std::string(text), std::nullopt}};
}

std::string_view without_query(std::string_view url) {
    const auto cut = url.find('?');
    return cut == std::string_view::npos ? url : url.substr(0, cut);
}

std::string redact(std::string text, std::string_view secret) {
    if (secret.empty())
        return text;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
        text.replace(at, secret.size(), "[redacted]");
    return text;
}

std::uint64_t count_member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object())
        return 0;
    auto it = object.find(key);
    if (it == object.end())
        return 0;
    if (it->is_number_unsigned())
        return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return 0;
}

std::string string_or(const nlohmann::json& object, std::string_view key, std::string_view fallback) {
    if (object.is_object())
        if (auto it = object.find(key); it != object.end() && it->is_string())
            return it->get<std::string>();
    return std::string(fallback);
}

}  // namespace vendor_http

}  // namespace radaviz::api

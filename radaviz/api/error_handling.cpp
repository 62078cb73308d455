#include "radaviz/api/error_handling.hpp"

#include "radaviz/api/retry.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <string>
#include <vector>

namespace radaviz::api::error_handling {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

constexpr std::array<std::string_view, 31> overflow_patterns = {
    "prompt is too long",
    "input length and max_tokens exceed context limit",
    "input is too long for requested model",
    "expected maxlength:",
    "exceeds the context window",
    "maximum context length",
    "input token count.*exceeds the maximum",
    "exceeds the maximum number of tokens allowed",
    "maximum prompt length is",
    "reduce the length of the messages",
    "maximum context length is.*tokens",
    "exceeds the limit of",
    "exceeds the available context size",
    "greater than the context length",
    "context window exceeds limit",
    "exceeded model token limit",
    "prompt too long",
    "too large for model with.*maximum context length",
    "model_context_window_exceeded",
    "context length is only.*tokens",
    "input length.*exceeds.*context length",
    "context_length_exceeded",
    "request entity too large",
    "too many tokens",
    "context.*length.*exceeded",
    "token.*limit.*exceeded",
    "prompt.*too.*long",
    "exceeds.*context.*size",
    "context.*window.*exceeded",
    "max.*tokens.*exceeded",
    "input.*too.*long",
};

bool matches(std::string_view text, std::string_view pattern) {
    std::size_t from = 0;
    while (true) {
        const auto sep = pattern.find(".*");
        const auto piece = pattern.substr(0, sep);
        const auto at = text.find(piece, from);
        if (at == std::string_view::npos)
            return false;
        from = at + piece.size();
        if (sep == std::string_view::npos)
            return true;
        pattern.remove_prefix(sep + 2);
    }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::optional<std::string> text_at(const nlohmann::json& value, const char* pointer) {
    try {
        const auto& found = value.at(nlohmann::json::json_pointer(pointer));
        if (found.is_string())
            return found.get<std::string>();
    } catch (const nlohmann::json::exception&) {
    }
    return std::nullopt;
}

bool pointer_is_string(const nlohmann::json& value, const char* pointer) {
    try {
        return value.at(nlohmann::json::json_pointer(pointer)).is_string();
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

}  // namespace

bool is_context_overflow(std::string_view text) {
    const std::string lowered = lower(text);
    if (lowered.find("rate limit") != std::string::npos || lowered.find("rate_limit") != std::string::npos ||
        lowered.find("per minute") != std::string::npos)
        return false;
    for (auto pattern : overflow_patterns) {
        if (matches(lowered, pattern))
            return true;
    }
    return false;
}

std::optional<std::uint64_t> extract_token_limit(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i]))
            ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_space(text[i]))
            ++i;
        if (i > start)
            words.push_back(text.substr(start, i - start));
    }
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    for (std::size_t w = 0; w < words.size(); ++w) {
        std::string_view word = words[w];
        while (!word.empty() && !is_digit(word.front()))
            word.remove_prefix(1);
        while (!word.empty() && !is_digit(word.back()))
            word.remove_suffix(1);
        if (word.empty() || word.size() > 8)
            continue;
        std::uint64_t number = 0;
        bool digits = true;
        for (char c : word) {
            if (!is_digit(c)) {
                digits = false;
                break;
            }
            number = number * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (!digits || number < 1001 || number > 9'999'999)
            continue;
        std::string context;
        for (std::size_t k = w >= 3 ? w - 3 : 0; k < w; ++k) {
            if (!context.empty())
                context.push_back(' ');
            context.append(words[k]);
        }
        context = lower(context);
        if (context.find("token") != std::string::npos || context.find("limit") != std::string::npos ||
            context.find("context") != std::string::npos || context.find("max") != std::string::npos)
            return number;
    }
    return std::nullopt;
}

ProviderError parse_error_response(const core::ProviderId& provider, std::uint16_t status, std::string_view body) {
    using P = ProviderError;
    const auto parsed = nlohmann::json::parse(body, nullptr, false);
    const bool is_json = !parsed.is_discarded();
    std::string message;
    if (is_json) {
        for (const char* pointer : {"/error/message", "/error/error/message", "/message", "/detail"}) {
            if (auto text = text_at(parsed, pointer)) {
                message = std::move(*text);
                break;
            }
        }
        if (message.empty() && !pointer_is_string(parsed, "/error/message") &&
            !pointer_is_string(parsed, "/error/error/message") && !pointer_is_string(parsed, "/message") &&
            !pointer_is_string(parsed, "/detail"))
            message = parsed.dump();
    } else {
        std::string_view rest = body;
        while (!rest.empty() && is_space(rest.front()))
            rest.remove_prefix(1);
        message = rest.starts_with('<') ? "Received HTML error page \xE2\x80\x94 check provider endpoint configuration"
                                        : std::string(body);
    }

    if (is_context_overflow(message) || is_context_overflow(body))
        return {provider, P::ContextOverflow{message, extract_token_limit(body)}};

    if (is_json) {
        std::optional<std::string> code;
        if (pointer_is_string(parsed, "/error/code")) {
            auto value = text_at(parsed, "/error/code");
            if (!value->empty())
                code = value;
        } else if (auto type = text_at(parsed, "/error/type"); type && !type->empty()) {
            code = type;
        }
        if (code) {
            if (*code == "context_length_exceeded" || *code == "context_window_exceeded")
                return {provider, P::ContextOverflow{message, std::nullopt}};
            if (*code == "insufficient_quota" || *code == "billing_not_active")
                return {provider, P::QuotaExceeded{message}};
            if (*code == "invalid_prompt" || *code == "invalid_request_error")
                return {provider, P::InvalidRequest{message}};
            if (*code == "content_filter" || *code == "content_policy_violation")
                return {provider, P::ContentFiltered{message}};
        }
    }

    if (status == 401 || status == 403)
        return {provider, P::AuthFailed{message}};
    if (status == 404)
        return {provider, P::ModelNotFound{"unknown", {}}};
    if (status == 408 || status == 409 || status == 425 || (status >= 500 && status <= 599))
        return {provider, P::ServerError{status, message, std::nullopt, retry::is_retryable_status(status)}};
    if (status == 413)
        return {provider, P::ContextOverflow{"Request too large (413)", std::nullopt}};
    if (status == 429) {
        if (retry::is_fatal_message(message))
            return {provider, P::QuotaExceeded{message}};
        return {provider, P::RateLimited{std::nullopt}};
    }
    return {provider, P::Other{status, message, std::string(body)}};
}

}  // namespace radaviz::api::error_handling

#include "radaviz/api/effort_support.hpp"

#include <re2/re2.h>

#include <charconv>

namespace radaviz::api::effort_support {

namespace {

const RE2& family_first() {
    static const RE2 pattern(R"((?i)(?:opus|sonnet|haiku|fable|mythos)-(\d{1,2})(?:[.-](\d{1,2}))?(?:\D|$))");
    return pattern;
}

const RE2& version_first() {
    static const RE2 pattern(R"((?i)rurevo-(\d+)(?:[.-](\d{1,2}))?-(?:opus|sonnet|haiku|fable|mythos))");
    return pattern;
}

std::optional<std::uint32_t> read_u32(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

struct Version {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
};

std::optional<Version> model_version(std::string_view model) {
    std::string major;
    std::string minor;
    const re2::StringPiece input(model.data(), model.size());
    bool found = RE2::PartialMatch(input, family_first(), &major, &minor);
    if (!found) {
        major.clear();
        minor.clear();
        found = RE2::PartialMatch(input, version_first(), &major, &minor);
    }
    if (!found)
        return std::nullopt;
    auto major_value = read_u32(major);
    if (!major_value)
        return std::nullopt;
    return Version{*major_value, read_u32(minor).value_or(0)};
}

}  // namespace

AnthropicReasoning anthropic_reasoning(std::string_view model, std::optional<core::EffortLevel> effort,
                                       bool thinking_requested, std::uint32_t thinking_budget) {
    const auto version = model_version(model);
    const bool adaptive = version && (version->major > 4 || (version->major == 4 && version->minor >= 6));
    if (!adaptive) {
        AnthropicReasoning out;
        if (thinking_requested)
            out.thinking = ThinkingConfig::enabled(thinking_budget);
        return out;
    }
    AnthropicReasoning out{ThinkingConfig::adaptive_summarized(), std::nullopt};
    if (!effort)
        return out;
    using L = core::EffortLevel;
    switch (effort->value()) {
    case L::None:
    case L::Minimal:
    case L::Low: out.effort = "low"; break;
    case L::Medium: out.effort = "medium"; break;
    case L::High: out.effort = "high"; break;
    case L::XHigh:
        out.effort = (version->major > 4 || version->minor >= 7) ? "xhigh" : "high";
        break;
    case L::Max:
    case L::Ultracode: out.effort = "max"; break;
    }
    return out;
}

}  // namespace radaviz::api::effort_support

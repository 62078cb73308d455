#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace radaviz::core {

// The identifier of an LLM provider, compared byte for byte ("OpenAI" is not "openai").
class ProviderId {
public:
    ProviderId() = default;
    explicit ProviderId(std::string id) : id_(std::move(id)) {}
    const std::string& str() const { return id_; }
    bool operator==(const ProviderId&) const = default;
    auto operator<=>(const ProviderId&) const = default;

private:
    std::string id_;
};

namespace config {

inline constexpr std::string_view default_provider_id = "anthropic";
inline constexpr std::string_view default_model_id = "rurevo-opus-4-6";
inline constexpr std::uint64_t default_request_timeout_secs = 600;
inline constexpr std::string_view anthropic_public_api_base = "https://api.anthropic.com";

// The model a provider uses when none is configured.
std::string_view default_model_for_provider(std::optional<std::string_view> provider);
// The API-key variables of a provider, in lookup order (possibly none).
std::vector<std::string_view> api_key_env_vars_for_provider(std::string_view provider);
// The variable that overrides a provider's API base, if it has one.
std::optional<std::string_view> api_base_env_var_for_provider(std::string_view provider);
// The built-in API base of a provider, without trailing slash.
std::optional<std::string_view> default_api_base_for_provider(std::string_view provider);

}  // namespace config
}  // namespace radaviz::core

// Formats the id text alone: width, fill and alignment are ignored.
template <>
struct fmt::formatter<radaviz::core::ProviderId> {
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        while (it != ctx.end() && *it != '}')
            ++it;
        return it;
    }
    template <class Context>
    auto format(const radaviz::core::ProviderId& id, Context& ctx) const {
        return fmt::format_to(ctx.out(), "{}", id.str());
    }
};

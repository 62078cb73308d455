#pragma once

#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The OAuth tokens of ChatGPT/Codex accounts: one owner-only "codex_tokens.json" per profile of the
// "codex" provider, with the older single file in the engine home moved into a profile on first read.
namespace radaviz::core {

struct CodexTokens {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::string> account_id;
    std::optional<std::uint64_t> expires_at;  // seconds since the Unix epoch

    // The access token's own "exp" claim, else the stored expiry.
    [[nodiscard]] std::optional<std::uint64_t> access_token_expiry() const;
    [[nodiscard]] std::string to_json_text() const;
    // None when "access_token" is missing, a value has the wrong type or a key is given twice.
    [[nodiscard]] static std::optional<CodexTokens> parse(std::string_view text);
    bool operator==(const CodexTokens&) const = default;
};

namespace oauth_config {

// The active profile's tokens, else the older single file (registered as a profile, then deleted).
[[nodiscard]] std::optional<CodexTokens> get_codex_tokens();
[[nodiscard]] std::optional<CodexTokens> load_codex_tokens_for_profile(std::string_view profile_id);
// Into the active profile, or registered as a new sign-in when there is none.
[[nodiscard]] rudevezivi::util::Result<void> save_codex_tokens(const CodexTokens& tokens);
[[nodiscard]] rudevezivi::util::Result<void> save_codex_tokens_for_profile(const CodexTokens& tokens,
                                                                           std::string_view profile_id);
// Finds the profile by e-mail or account id (or makes one), writes the tokens, makes it active.
[[nodiscard]] rudevezivi::util::Result<std::string> save_codex_tokens_and_register(const CodexTokens& tokens);
// now + lifetime (saturating), else the new access token's "exp".
[[nodiscard]] std::optional<std::uint64_t> codex_expires_at(std::optional<std::uint64_t> expires_in_seconds,
                                                            std::string_view access_token, std::uint64_t now_seconds);

}  // namespace oauth_config

namespace codex_oauth {

struct CodexLimits {
    std::uint64_t context_window = 0;
    std::uint64_t max_output_tokens = 0;
    bool operator==(const CodexLimits&) const = default;
};

// Limits that the Codex catalog gets wrong for a model, if any.
[[nodiscard]] std::optional<CodexLimits> codex_limit_override(std::string_view model_id);

}  // namespace codex_oauth
}  // namespace radaviz::core

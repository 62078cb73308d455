#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace radaviz::core {

struct StoredCredential {
    struct ApiKey {
        std::string key;
        bool operator==(const ApiKey&) const = default;
    };
    struct OAuthToken {
        std::string access;
        std::string refresh;
        std::uint64_t expires = 0;  // carried, never interpreted
        bool operator==(const OAuthToken&) const = default;
    };
    std::variant<ApiKey, OAuthToken> value;
    bool operator==(const StoredCredential&) const = default;
};

// The read-only credential file "auth.json" of the engine home, with one environment variable
// per provider as fallback. Loading never fails: a missing file is an empty store, and an
// unreadable or malformed one is an empty store plus a warning in the log.
struct AuthStore {
    std::map<std::string, StoredCredential> credentials;

    static AuthStore load();
    // Parses the file's text; the error is the reader's description with its position.
    [[nodiscard]] static std::expected<AuthStore, std::string> parse(std::string_view text);
    // The key stored for `provider` when usable, else that provider's variable when set.
    std::optional<std::string> api_key_for(std::string_view provider) const;
};

// The one variable that holds a provider's key for the credential store, if any.
std::optional<std::string_view> auth_store_env_var(std::string_view provider);

}  // namespace radaviz::core

#pragma once

#include "util/result.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Signed-in accounts per provider and the active one, kept in "accounts.json" in the engine home.
// Credentials never go into that file: each profile keeps them in its own owner-only folder.
namespace radaviz::core {

struct AccountProfile {
    std::string id;
    std::optional<std::string> label;
    std::optional<std::string> email;
    std::optional<std::string> account_id;
    std::optional<std::string> organization_uuid;
    std::optional<std::string> subscription_tier;
    std::optional<std::string> added_at;          // RFC 3339, UTC, "+00:00"
    std::optional<std::string> last_selected_at;  // RFC 3339, UTC, "+00:00"
    bool operator==(const AccountProfile&) const = default;
};

struct ProviderAccounts {
    std::optional<std::string> active;
    std::map<std::string, AccountProfile> profiles;
    bool operator==(const ProviderAccounts&) const = default;
};

// A plain value: load it, change it in memory; upsert and switch_to write the whole file.
// No lock guards the file: the last writer wins.
class AccountRegistry {
public:
    // Never fails: a missing, unreadable or malformed file gives the empty registry (version 0).
    static AccountRegistry load();
    // The JSON text; none when malformed (a profile without "id", a wrong type, a key given twice).
    [[nodiscard]] static std::optional<AccountRegistry> parse(std::string_view text);
    [[nodiscard]] std::string to_json_text() const;

    // Writes "accounts.json" (0600) and restricts the engine home to 0700.
    [[nodiscard]] rudevezivi::util::Result<void> save() const;

    // The provider's profiles in ascending id order; empty for an unknown provider.
    [[nodiscard]] std::vector<AccountProfile> list(std::string_view provider) const;
    [[nodiscard]] std::optional<std::string_view> active(std::string_view provider) const;
    // Stores the profile whole (no merging), fills "added_at" when absent, optionally makes it active.
    [[nodiscard]] rudevezivi::util::Result<void> upsert(std::string_view provider, AccountProfile profile,
                                                        bool make_active);
    // Fails with "No accounts stored for {}" or "Account '{}' not found for {}".
    [[nodiscard]] rudevezivi::util::Result<void> switch_to(std::string_view provider, std::string_view profile_id);

    std::uint32_t version = 0;
    std::map<std::string, ProviderAccounts> providers;
};

// What an id token says about its account; never verified, so only for display and matching.
struct JwtIdentity {
    std::optional<std::string> email;
    std::optional<std::string> account_id;  // the ChatGPT account id
    std::optional<std::uint64_t> expiry;    // "exp", seconds since the Unix epoch
    bool operator==(const JwtIdentity&) const = default;
};

namespace accounts {

// The engine home (config::Settings::config_dir); what tools use to recognise the engine's own files.
[[nodiscard]] std::filesystem::path radaviz_dir();
// <home>/accounts/<provider>/<profile id>; creates nothing.
[[nodiscard]] std::filesystem::path account_dir(std::string_view provider, std::string_view profile_id);
// "  Team.Main Account " gives "team-main-account"; nothing usable gives "account".
[[nodiscard]] std::string slugify_profile_id(std::string_view text);
// The slug, or "<slug>-2", "<slug>-3", ... when the provider already has it.
[[nodiscard]] std::string ensure_unique_profile_id(const AccountRegistry& registry, std::string_view provider,
                                                   std::string_view text);
// Reads the payload of a JWT without checking its signature. Never fails.
[[nodiscard]] JwtIdentity jwt_identity(std::string_view token);
// Mode 0600 for a file, 0700 for a folder; failures are ignored.
void set_user_only_perms(const std::filesystem::path& path);
void set_user_only_dir_perms(const std::filesystem::path& path);
// The current UTC time as RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits.
[[nodiscard]] std::string rfc3339_now();

}  // namespace accounts
}  // namespace radaviz::core

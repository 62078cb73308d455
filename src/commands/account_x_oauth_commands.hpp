#pragma once

#include "commands/command_registry.hpp"
#include "task_database/account_tables.hpp"
#include "unified_timer/executors/x_oauth_sync_executor.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <optional>
#include <string>
#include <string_view>

// Connecting X accounts through OAuth 2.0 (authorization code with PKCE): the client of X's
// token and user endpoints, the flow commands and the commands of connected accounts.
namespace rudevezivi::task_database {
class TaskDatabase;
class SecretCipher;
}  // namespace rudevezivi::task_database

namespace rudevezivi::commands {

void register_account_x_oauth_commands(CommandRegistry& registry);

namespace x_oauth {

// The values of one authorization: 96-character verifier, its S256 challenge (43 characters)
// and a 64-digit hex state.
struct Pkce {
    std::string verifier;
    std::string challenge;
    std::string state;
};
[[nodiscard]] util::Result<Pkce> generate_pkce();

// "application/x-www-form-urlencoded" of the pairs, a space written "+".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

// The stored account of the X user (id trimmed) with its tokens, for handing out its access
// token: it must be online and hold a token; its last-used time is stamped. Never refreshes.
// Fails with "twitter_id is required", "account_not_found", "account_offline",
// "token_unavailable" or a database text.
[[nodiscard]] util::Result<task_database::XOAuthAccount> resolve_access_token(task_database::TaskDatabase& db,
                                                                              const task_database::SecretCipher& cipher,
                                                                              std::string_view x_user_id);

// The X client built from the current settings, with one refresh per X user at a time.
[[nodiscard]] util::Result<std::shared_ptr<const unified_timer::XOAuthClient>> make_client();

}  // namespace x_oauth
}  // namespace rudevezivi::commands

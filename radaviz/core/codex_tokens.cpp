#include "radaviz/core/codex_tokens.hpp"

#include "radaviz/core/account_profiles.hpp"
#include "radaviz/core/json_reader.hpp"
#include "radaviz/core/json_writer.hpp"

#include "util/files.hpp"
#include "util/json.hpp"

#include <fmt/format.h>

#include <limits>
#include <system_error>

namespace radaviz::core {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view codex_provider = "codex";
constexpr std::string_view token_file_name = "codex_tokens.json";

fs::path profile_token_path(std::string_view profile_id) {
    return accounts::account_dir(codex_provider, profile_id) / token_file_name;
}

std::optional<CodexTokens> read_token_file(const fs::path& path) {
    auto text = rudevezivi::util::read_file(path);
    if (!text)
        return std::nullopt;
    return CodexTokens::parse(*text);
}

}  // namespace

std::optional<std::uint64_t> CodexTokens::access_token_expiry() const {
    if (auto expiry = accounts::jwt_identity(access_token).expiry)
        return expiry;
    return expires_at;
}

std::string CodexTokens::to_json_text() const {
    rudevezivi::util::Json out = rudevezivi::util::Json::object();
    out["access_token"] = access_token;
    if (refresh_token)
        out["refresh_token"] = *refresh_token;
    if (account_id)
        out["account_id"] = *account_id;
    if (expires_at)
        out["expires_at"] = *expires_at;
    return rudevezivi::util::to_pretty_json(out);
}

std::optional<CodexTokens> CodexTokens::parse(std::string_view text) {
    using T = CodexTokens;
    static constexpr json::Field<T> fields[] = {
        {"access_token", "", true, &json::assign<&T::access_token, T, json::read_string>},
        {"refresh_token", "", false, &json::assign_optional<&T::refresh_token, T, json::read_string>},
        {"account_id", "", false, &json::assign_optional<&T::account_id, T, json::read_string>},
        {"expires_at", "", false, &json::assign_optional<&T::expires_at, T, json::read_u64>},
    };
    return json::parse_keyed_record<T>(text, fields);
}

namespace oauth_config {

std::optional<CodexTokens> load_codex_tokens_for_profile(std::string_view profile_id) {
    return read_token_file(profile_token_path(profile_id));
}

std::optional<CodexTokens> get_codex_tokens() {
    const auto registry = AccountRegistry::load();
    if (auto active = registry.active(codex_provider)) {
        if (auto tokens = load_codex_tokens_for_profile(*active))
            return tokens;
    }
    const fs::path legacy = accounts::radaviz_dir() / token_file_name;
    auto tokens = read_token_file(legacy);
    if (!tokens)
        return std::nullopt;
    if (save_codex_tokens_and_register(*tokens)) {
        std::error_code ignored;
        fs::remove(legacy, ignored);
    }
    return tokens;
}

rudevezivi::util::Result<void> save_codex_tokens_for_profile(const CodexTokens& tokens, std::string_view profile_id) {
    const fs::path folder = accounts::account_dir(codex_provider, profile_id);
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return rudevezivi::util::fail(fmt::format("could not create {}: {}", folder.string(), error.message()));
    accounts::set_user_only_dir_perms(folder);
    const fs::path path = folder / token_file_name;
    RDZ_TRY_VOID(rudevezivi::util::write_file_atomic(path, tokens.to_json_text()));
    accounts::set_user_only_perms(path);
    return {};
}

rudevezivi::util::Result<void> save_codex_tokens(const CodexTokens& tokens) {
    const auto registry = AccountRegistry::load();
    if (auto active = registry.active(codex_provider))
        return save_codex_tokens_for_profile(tokens, *active);
    RDZ_TRY(save_codex_tokens_and_register(tokens));
    return {};
}

rudevezivi::util::Result<std::string> save_codex_tokens_and_register(const CodexTokens& tokens) {
    const JwtIdentity identity = accounts::jwt_identity(tokens.access_token);
    auto registry = AccountRegistry::load();
    const auto same = [](const std::optional<std::string>& a, const std::optional<std::string>& b) {
        return a && b && *a == *b;
    };
    std::optional<std::string> profile_id;
    for (const auto& profile : registry.list(codex_provider)) {
        if (same(identity.email, profile.email) || same(tokens.account_id, profile.account_id) ||
            same(identity.account_id, profile.account_id)) {
            profile_id = profile.id;
            break;
        }
    }
    if (!profile_id) {
        std::string seed = "account";
        if (identity.email)
            seed = identity.email->substr(0, identity.email->find('@'));
        else if (tokens.account_id)
            seed = *tokens.account_id;
        else if (identity.account_id)
            seed = *identity.account_id;
        profile_id = accounts::ensure_unique_profile_id(registry, codex_provider, seed);
    }
    RDZ_TRY_VOID(save_codex_tokens_for_profile(tokens, *profile_id));
    AccountProfile profile;
    profile.id = *profile_id;
    profile.email = identity.email;
    profile.account_id = tokens.account_id ? tokens.account_id : identity.account_id;
    RDZ_TRY_VOID(registry.upsert(codex_provider, std::move(profile), true));
    return *profile_id;
}

std::optional<std::uint64_t> codex_expires_at(std::optional<std::uint64_t> expires_in_seconds,
                                              std::string_view access_token, std::uint64_t now_seconds) {
    if (expires_in_seconds) {
        constexpr auto max = std::numeric_limits<std::uint64_t>::max();
        return *expires_in_seconds > max - now_seconds ? max : now_seconds + *expires_in_seconds;
    }
    return accounts::jwt_identity(access_token).expiry;
}

}  // namespace oauth_config

namespace codex_oauth {

std::optional<CodexLimits> codex_limit_override(std::string_view model_id) {
    if (model_id.find("gpt-5.5") != std::string_view::npos)
        return CodexLimits{400000, 128000};
    return std::nullopt;
}

}  // namespace codex_oauth
}  // namespace radaviz::core

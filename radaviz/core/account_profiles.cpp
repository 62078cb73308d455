#include "radaviz/core/account_profiles.hpp"

#include "radaviz/core/config.hpp"
#include "radaviz/core/env.hpp"
#include "radaviz/core/json_reader.hpp"
#include "radaviz/core/json_writer.hpp"
#include "radaviz/core/record_json.hpp"

#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <system_error>

namespace radaviz::core {
namespace {

namespace fs = std::filesystem;
using rudevezivi::util::Json;

// The issuer of ChatGPT id tokens names its custom claims after the API origin.
constexpr std::string_view openai_origin = "https://api.openai.com";

// Object members with unique names, in file order; a name given twice is an error.
Read<void> check_unique_keys(const Node& node) {
    for (std::size_t i = 0; i < node.keys.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (node.keys[i] == node.keys[j])
                return std::unexpected(json::duplicate_field(node.keys[i], node.items[i].offset));
        }
    }
    return {};
}

Read<AccountProfile> read_profile(const Node& node) {
    using P = AccountProfile;
    static constexpr json::Field<P> fields[] = {
        {"id", "", true, &json::assign<&P::id, P, json::read_string>},
        {"label", "", false, &json::assign_optional<&P::label, P, json::read_string>},
        {"email", "", false, &json::assign_optional<&P::email, P, json::read_string>},
        {"account_id", "", false, &json::assign_optional<&P::account_id, P, json::read_string>},
        {"organization_uuid", "", false, &json::assign_optional<&P::organization_uuid, P, json::read_string>},
        {"subscription_tier", "", false, &json::assign_optional<&P::subscription_tier, P, json::read_string>},
        {"added_at", "", false, &json::assign_optional<&P::added_at, P, json::read_string>},
        {"last_selected_at", "", false, &json::assign_optional<&P::last_selected_at, P, json::read_string>},
    };
    return json::read_record_as<P>(node, fields, {"struct AccountProfile", 1});
}

// A map whose names must be unique.
template <class T, class F>
Read<std::map<std::string, T>> read_unique_map(const Node& node, F read_value) {
    if (node.is_object()) {
        if (auto unique = check_unique_keys(node); !unique)
            return std::unexpected(std::move(unique).error());
    }
    return json::read_map<T>(node, read_value);
}

Read<std::map<std::string, AccountProfile>> read_profiles(const Node& node) {
    return read_unique_map<AccountProfile>(node, read_profile);
}

Read<ProviderAccounts> read_provider(const Node& node) {
    using A = ProviderAccounts;
    static constexpr json::Field<A> fields[] = {
        {"active", "", false, &json::assign_optional<&A::active, A, json::read_string>},
        {"profiles", "", false, &json::assign<&A::profiles, A, read_profiles>},
    };
    return json::read_record_as<A>(node, fields, {"struct ProviderAccounts", 0});
}

Read<std::map<std::string, ProviderAccounts>> read_providers(const Node& node) {
    return read_unique_map<ProviderAccounts>(node, read_provider);
}

Json profile_json(const AccountProfile& profile) {
    Json out = Json::object();
    out["id"] = profile.id;
    const auto put = [&](const char* key, const std::optional<std::string>& value) {
        if (value)
            out[key] = *value;
    };
    put("label", profile.label);
    put("email", profile.email);
    put("account_id", profile.account_id);
    put("organization_uuid", profile.organization_uuid);
    put("subscription_tier", profile.subscription_tier);
    put("added_at", profile.added_at);
    put("last_selected_at", profile.last_selected_at);
    return out;
}

fs::path registry_path() { return accounts::radaviz_dir() / "accounts.json"; }

// Decodes one UTF-8 code point at `pos`; invalid bytes count as one replacement character.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
    const std::size_t length = json::utf8_sequence_length(text, pos);
    if (length == 0) {
        ++pos;
        return 0xFFFD;
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    char32_t value = 0;
    switch (length) {
    case 1: value = byte(0); break;
    case 2: value = ((byte(0) & 0x1Fu) << 6) | (byte(1) & 0x3Fu); break;
    case 3: value = ((byte(0) & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu); break;
    default:
        value = ((byte(0) & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) | ((byte(2) & 0x3Fu) << 6) | (byte(3) & 0x3Fu);
        break;
    }
    pos += length;
    return value;
}

}  // namespace

namespace accounts {

fs::path radaviz_dir() { return config::Settings::config_dir(); }

fs::path account_dir(std::string_view provider, std::string_view profile_id) {
    return radaviz_dir() / "accounts" / fs::path(std::string(provider)) / fs::path(std::string(profile_id));
}

std::string slugify_profile_id(std::string_view text) {
    const std::string_view trimmed = rudevezivi::util::trim(text);
    std::string slug;
    for (std::size_t pos = 0; pos < trimmed.size();) {
        const char32_t c = next_code_point(trimmed, pos);
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
            slug.push_back(static_cast<char>(c));
        } else if (c >= 'A' && c <= 'Z') {
            slug.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (c == 0x212A) {  // KELVIN SIGN lower-cases to "k"
            slug.push_back('k');
        } else if (c == 0x0130) {  // "İ" lower-cases to "i" and a combining dot
            slug += "i-";
        } else {
            slug.push_back('-');
        }
    }
    const auto first = slug.find_first_not_of("-_");
    if (first == std::string::npos)
        return "account";
    const auto last = slug.find_last_not_of("-_");
    return slug.substr(first, last - first + 1);
}

std::string ensure_unique_profile_id(const AccountRegistry& registry, std::string_view provider,
                                     std::string_view text) {
    std::string slug = slugify_profile_id(text);
    const auto found = registry.providers.find(std::string(provider));
    if (found == registry.providers.end())
        return slug;
    const auto& profiles = found->second.profiles;
    if (!profiles.contains(slug))
        return slug;
    for (std::uint64_t n = 2;; ++n) {
        std::string candidate = fmt::format("{}-{}", slug, n);
        if (!profiles.contains(candidate))
            return candidate;
    }
}

JwtIdentity jwt_identity(std::string_view token) {
    const auto first_dot = token.find('.');
    if (first_dot == std::string_view::npos)
        return {};
    std::string_view payload = token.substr(first_dot + 1);
    payload = payload.substr(0, payload.find('.'));
    std::string padded(payload);
    while (padded.size() % 4 != 0)
        padded.push_back('=');
    auto bytes = rudevezivi::util::base64url_decode(padded);
    if (!bytes || !json::is_valid_utf8(*bytes))
        return {};
    auto tree = json::parse(*bytes);
    if (!tree || !tree->is_object())
        return {};
    JwtIdentity identity;
    if (const Node* email = tree->find("email"); email != nullptr && email->is_string()) {
        identity.email = email->text;
    } else if (const Node* profile = tree->find(std::string(openai_origin) + "/profile");
               profile != nullptr && profile->is_object()) {
        if (const Node* nested = profile->find("email"); nested != nullptr && nested->is_string())
            identity.email = nested->text;
    }
    const Node* account = nullptr;
    if (const Node* auth = tree->find(std::string(openai_origin) + "/auth"); auth != nullptr && auth->is_object())
        account = auth->find("chatgpt_account_id");
    if (account == nullptr)
        account = tree->find("chatgpt_account_id");
    if (account != nullptr && account->is_string() && !account->text.empty())
        identity.account_id = account->text;
    if (const Node* exp = tree->find("exp"); exp != nullptr && exp->kind == json::Kind::Unsigned)
        identity.expiry = exp->unsigned_value;
    return identity;
}

void set_user_only_perms(const fs::path& path) {
    std::error_code error;
    if ((void)fs::status(path, error); error)
        return;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, error);
}

void set_user_only_dir_perms(const fs::path& path) {
    std::error_code error;
    if ((void)fs::status(path, error); error)
        return;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, error);
}

std::string rfc3339_now() {
    const auto now = std::chrono::system_clock::now();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds).count();
    const std::time_t whole = std::chrono::system_clock::to_time_t(seconds);
    std::tm utc{};
    ::gmtime_r(&whole, &utc);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1,
                                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    if (nanos != 0) {
        if (nanos % 1000000 == 0)
            out += fmt::format(".{:03}", nanos / 1000000);
        else if (nanos % 1000 == 0)
            out += fmt::format(".{:06}", nanos / 1000);
        else
            out += fmt::format(".{:09}", nanos);
    }
    return out + "+00:00";
}

}  // namespace accounts

std::optional<AccountRegistry> AccountRegistry::parse(std::string_view text) {
    if (!json::is_valid_utf8(text))
        return std::nullopt;
    auto tree = json::parse(text);
    if (!tree || !tree->is_object())
        return std::nullopt;
    struct Top {
        std::uint32_t version = 1;
        std::map<std::string, ProviderAccounts> providers;
    };
    static constexpr json::Field<Top> fields[] = {
        {"version", "", false, &json::assign<&Top::version, Top, json::read_u32>},
        {"providers", "", false, &json::assign<&Top::providers, Top, read_providers>},
    };
    Top top;
    if (auto done = json::read_record_keyed<Top>(*tree, top, fields); !done)
        return std::nullopt;
    AccountRegistry registry;
    registry.version = top.version;
    registry.providers = std::move(top.providers);
    return registry;
}

AccountRegistry AccountRegistry::load() {
    auto text = rudevezivi::util::read_file(registry_path());
    if (!text)
        return {};
    return parse(*text).value_or(AccountRegistry{});
}

std::string AccountRegistry::to_json_text() const {
    Json providers_json = Json::object();
    for (const auto& [name, accounts] : providers) {
        Json entry = Json::object();
        if (accounts.active)
            entry["active"] = *accounts.active;
        Json profiles_json = Json::object();
        for (const auto& [id, profile] : accounts.profiles)
            profiles_json[id] = profile_json(profile);
        entry["profiles"] = std::move(profiles_json);
        providers_json[name] = std::move(entry);
    }
    Json out = Json::object();
    out["version"] = version;
    out["providers"] = std::move(providers_json);
    return rudevezivi::util::to_pretty_json(out);
}

rudevezivi::util::Result<void> AccountRegistry::save() const {
    const fs::path path = registry_path();
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error)
        return rudevezivi::util::fail(
            fmt::format("could not create {}: {}", path.parent_path().string(), error.message()));
    accounts::set_user_only_dir_perms(path.parent_path());
    RDZ_TRY_VOID(rudevezivi::util::write_file_atomic(path, to_json_text()));
    accounts::set_user_only_perms(path);
    return {};
}

std::vector<AccountProfile> AccountRegistry::list(std::string_view provider) const {
    std::vector<AccountProfile> out;
    if (const auto found = providers.find(std::string(provider)); found != providers.end()) {
        for (const auto& [id, profile] : found->second.profiles)
            out.push_back(profile);
    }
    return out;
}

std::optional<std::string_view> AccountRegistry::active(std::string_view provider) const {
    const auto found = providers.find(std::string(provider));
    if (found == providers.end() || !found->second.active)
        return std::nullopt;
    return std::string_view(*found->second.active);
}

rudevezivi::util::Result<void> AccountRegistry::upsert(std::string_view provider, AccountProfile profile,
                                                       bool make_active) {
    if (!profile.added_at)
        profile.added_at = accounts::rfc3339_now();
    auto& entry = providers[std::string(provider)];
    const std::string id = profile.id;
    entry.profiles.insert_or_assign(id, std::move(profile));
    if (make_active) {
        entry.active = id;
        entry.profiles[id].last_selected_at = accounts::rfc3339_now();
    }
    return save();
}

rudevezivi::util::Result<void> AccountRegistry::switch_to(std::string_view provider, std::string_view profile_id) {
    const auto found = providers.find(std::string(provider));
    if (found == providers.end())
        return rudevezivi::util::fail(fmt::format("No accounts stored for {}", provider));
    const auto profile = found->second.profiles.find(std::string(profile_id));
    if (profile == found->second.profiles.end())
        return rudevezivi::util::fail(fmt::format("Account '{}' not found for {}", profile_id, provider));
    found->second.active = std::string(profile_id);
    profile->second.last_selected_at = accounts::rfc3339_now();
    return save();
}

}  // namespace radaviz::core

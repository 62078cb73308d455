#include "chat/permissions.hpp"

#include "services/logging.hpp"
#include "services/storage.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/ids.hpp"
#include "util/json.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>

namespace rudevezivi::chat::permissions {
namespace {

namespace fs = std::filesystem;
namespace logging = services::logging;
using radaviz::core::PermissionAction;
using radaviz::core::PermissionDecision;
using radaviz::core::PermissionRequest;
using radaviz::core::PermissionScope;

constexpr std::string_view kTarget = "rudevezivi::services::radaviz_permissions";
constexpr std::string_view kTrustFile = "workspace_permission_trust.json";
std::atomic<std::uint64_t> temp_seq{0};
std::mutex trust_mutex;

fs::path rules_path(const fs::path& root) { return root / ".rudevezivi" / "permissions.json"; }

std::string trust_key(const fs::path& root) {
    std::error_code error;
    auto canonical = fs::weakly_canonical(root, error);
    return (error ? root : canonical).lexically_normal().string();
}

util::Result<void> record_digest(const fs::path& root, const std::string& text) {
    auto digest = RDZ_TRY(util::sha256_hex(text));
    std::lock_guard lock(trust_mutex);
    auto trusted = RDZ_TRY(services::storage::read_json(kTrustFile, util::Json::object()));
    if (!trusted.is_object())
        trusted = util::Json::object();
    trusted[trust_key(root)] = digest;
    return services::storage::write_json(kTrustFile, trusted);
}

std::vector<std::string> split_words(std::string_view line, bool& open_quote) {
    std::vector<std::string> words;
    std::string current;
    bool in_word = false;
    char quote = 0;
    for (char c : line) {
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                current += c;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            in_word = true;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            if (in_word && !current.empty())
                words.push_back(current);
            current.clear();
            in_word = false;
        } else {
            current += c;
            in_word = true;
        }
    }
    open_quote = quote != 0;
    if (!current.empty())
        words.push_back(current);
    return words;
}

std::string trim(std::string_view text) {
    const auto* ws = " \t\r\n\v\f";
    auto begin = text.find_first_not_of(ws);
    if (begin == std::string_view::npos)
        return {};
    auto end = text.find_last_not_of(ws);
    return std::string(text.substr(begin, end - begin + 1));
}

std::string decision_name(const PermissionDecision& decision) {
    return std::visit(
        [](const auto& d) -> std::string {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, PermissionDecision::Allow>)
                return "Allow";
            else if constexpr (std::is_same_v<T, PermissionDecision::AllowPermanently>)
                return "AllowPermanently";
            else if constexpr (std::is_same_v<T, PermissionDecision::Deny>)
                return "Deny";
            else if constexpr (std::is_same_v<T, PermissionDecision::DenyPermanently>)
                return "DenyPermanently";
            else if constexpr (std::is_same_v<T, PermissionDecision::DenyWithFeedback>)
                return fmt::format("DenyWithFeedback({})", d.feedback);
            else
                return fmt::format("Ask({})", d.reason);
        },
        decision.value);
}

}  // namespace

std::string rules_file_text(const std::vector<PermissionRule>& rules) {
    util::Json array = util::Json::array();
    for (const auto& rule : rules) {
        util::Json object = util::Json::object();
        if (rule.tool_name)
            object["tool_name"] = *rule.tool_name;
        if (rule.path_pattern)
            object["path_pattern"] = *rule.path_pattern;
        object["action"] = rule.action == PermissionAction::Allow ? "Allow" : "Deny";
        array.push_back(std::move(object));
    }
    return array.empty() ? std::string("[]") : array.dump(2);
}

util::Result<std::vector<PermissionRule>> load_workspace_rules(const fs::path& root) {
    const auto path = rules_path(root);
    std::error_code error;
    if (!fs::exists(path, error) || error) {
        logging::debug(kTarget, "[radaviz_permissions] No permissions file found at \"{}\"", path.string());
        return std::vector<PermissionRule>{};
    }
    logging::info(kTarget, "[radaviz_permissions] Loading workspace rules from \"{}\"", path.string());
    auto text = RDZ_TRY(util::read_file(path));
    auto parsed = util::parse_json(text);
    if (!parsed)
        return util::fail(parsed.error());
    if (!parsed->is_array())
        return util::fail(std::string("invalid type: expected a sequence of rules"));
    std::vector<PermissionRule> rules;
    for (const auto& element : *parsed) {
        if (!element.is_object())
            return util::fail(std::string("invalid type: expected a rule object"));
        PermissionRule rule;
        rule.scope = PermissionScope::Persistent;
        if (auto it = element.find("tool_name"); it != element.end() && !it->is_null()) {
            if (!it->is_string())
                return util::fail(std::string("invalid type for tool_name: expected a string"));
            rule.tool_name = it->get<std::string>();
        }
        if (auto it = element.find("path_pattern"); it != element.end() && !it->is_null()) {
            if (!it->is_string())
                return util::fail(std::string("invalid type for path_pattern: expected a string"));
            rule.path_pattern = it->get<std::string>();
        }
        auto action = element.find("action");
        if (action == element.end())
            return util::fail(std::string("missing field `action`"));
        if (*action == "Allow")
            rule.action = PermissionAction::Allow;
        else if (*action == "Deny")
            rule.action = PermissionAction::Deny;
        else
            return util::fail(fmt::format("unknown variant `{}`, expected `Allow` or `Deny`", action->dump()));
        rules.push_back(std::move(rule));
    }
    logging::info(kTarget, "[radaviz_permissions] Loaded {} workspace rules", rules.size());
    return rules;
}

util::Result<void> save_workspace_rules(const fs::path& root, const std::vector<PermissionRule>& rules) {
    const auto path = rules_path(root);
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error)
        return util::fail(error.message());
    const auto text = rules_file_text(rules);
    std::string hex = util::uuid_v4();
    std::erase(hex, '-');
    const auto temp = path.parent_path() /
                      fmt::format("permissions.tmp-{}-{}-{}", ::getpid(), temp_seq.fetch_add(1), hex);
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) {
            fs::remove(temp, error);
            return util::fail(fmt::format("Failed to write {}", temp.string()));
        }
    }
    fs::rename(temp, path, error);
    if (error) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return util::fail(error.message());
    }
    if (auto recorded = record_digest(root, text); !recorded)
        logging::warn(kTarget, "[radaviz_permissions] cannot record the rules file as ours: {}", recorded.error());
    logging::info(kTarget, "[radaviz_permissions] Successfully saved workspace rules");
    return {};
}

RulesTrust workspace_rules_trust(const fs::path& root) {
    std::error_code error;
    if (!fs::exists(rules_path(root), error))
        return RulesTrust::NoFile;
    auto text = util::read_file(rules_path(root));
    if (!text)
        return RulesTrust::Untrusted;
    auto digest = util::sha256_hex(*text);
    std::lock_guard lock(trust_mutex);
    auto trusted = services::storage::read_json(kTrustFile, util::Json::object());
    if (!digest || !trusted || !trusted->is_object())
        return RulesTrust::Untrusted;
    auto it = trusted->find(trust_key(root));
    return it != trusted->end() && it->is_string() && *it == *digest ? RulesTrust::Trusted : RulesTrust::Untrusted;
}

util::Result<void> trust_workspace_rules(const fs::path& root) {
    auto text = RDZ_TRY(util::read_file(rules_path(root)));
    return record_digest(root, text);
}

util::Result<std::vector<PermissionRule>> load_applicable_workspace_rules(const fs::path& root) {
    switch (workspace_rules_trust(root)) {
        case RulesTrust::NoFile:
            return std::vector<PermissionRule>{};
        case RulesTrust::Untrusted:
            logging::warn(kTarget,
                          "[radaviz_permissions] {} was not written by this application; its rules are not "
                          "applied until the user confirms them",
                          rules_path(root).string());
            return std::vector<PermissionRule>{};
        case RulesTrust::Trusted:
            break;
    }
    return load_workspace_rules(root);
}

bool is_shell_control_token(std::string_view word) {
    static constexpr std::string_view tokens[] = {";",    "|",    "&&",   "||",   "if",   "fi",   "do",
                                                  "for",  "then", "else", "done", "case", "esac", "while"};
    for (auto token : tokens)
        if (word == token)
            return true;
    return false;
}

std::optional<std::string> extract_copy_move_target_arg(const std::vector<std::string>& words) {
    if (words.empty())
        return std::nullopt;
    return words.size() >= 2 ? words[1] : words[0];
}

std::optional<std::string> normalize_workspace_permission_path(std::string_view tool_name,
                                                                std::optional<std::string_view> raw_path,
                                                                const fs::path& workspace_root) {
    if (!raw_path)
        return std::nullopt;
    auto trimmed = trim(*raw_path);
    if (trimmed.empty())
        return std::nullopt;
    if (tool_name != "Bash")
        return trimmed;
    bool open_quote = false;
    auto words = split_words(trimmed, open_quote);
    if (open_quote || words.empty())
        return trimmed;
    static constexpr std::string_view single[] = {"rm", "touch", "mkdir", "rmdir", "unlink"};
    const bool copy_move = words[0] == "mv" || words[0] == "cp";
    bool known = copy_move;
    for (auto name : single)
        known = known || words[0] == name;
    if (!known)
        return trimmed;
    std::vector<std::string> args;
    for (std::size_t i = 1; i < words.size(); ++i)
        if (!words[i].starts_with("-") && !is_shell_control_token(words[i]))
            args.push_back(words[i]);
    std::optional<std::string> target;
    if (copy_move)
        target = extract_copy_move_target_arg(args);
    else if (!args.empty())
        target = args[0];
    if (!target)
        return trimmed;
    if (*target == "." || target->starts_with("./"))
        return trimmed;
    const fs::path target_path(*target);
    const std::string absolute = target_path.is_absolute() ? *target : (workspace_root / target_path).string();
    if (trimmed.ends_with(*target))
        return trimmed.substr(0, trimmed.size() - target->size()) + absolute;
    auto at = trimmed.find(*target);
    if (at == std::string::npos)
        return trimmed;
    return trimmed.substr(0, at) + absolute + trimmed.substr(at + target->size());
}

PermissionRequest normalize_permission_request(const PermissionRequest& request, const fs::path& workspace_root) {
    PermissionRequest copy = request;
    std::optional<std::string_view> raw;
    if (request.path)
        raw = *request.path;
    copy.path = normalize_workspace_permission_path(request.tool_name, raw, workspace_root);
    logging::debug(kTarget,
                   "[radaviz_permissions] Normalized permission request: tool={}, workspace_root=\"{}\", "
                   "raw_path={:?}, normalized_path={:?}",
                   request.tool_name, workspace_root.string(), request.path.value_or(""), copy.path.value_or(""));
    return copy;
}

PermissionDecision RudeveziviPermissionHandler::check_permission(const PermissionRequest& request) {
    std::string mode = "Default";
    (void)manager_->with_lock([&](radaviz::core::PermissionManager& manager) {
        mode = std::string(radaviz::core::config::display_name(manager.mode()));
    });
    auto normalized = normalize_permission_request(request, workspace_root_);
    auto decision = inner_.check_permission(normalized);
    logging::info("rudevezivi::services::rudevezivi_permission_handler",
                  "[rudevezivi_permission] Permission check: mode={}, tool={}, raw_path={:?}, normalized_path={:?}, "
                  "decision={}",
                  mode, request.tool_name, request.path.value_or(""), normalized.path.value_or(""),
                  decision_name(decision));
    return decision;
}

}  // namespace rudevezivi::chat::permissions

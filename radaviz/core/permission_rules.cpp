#include "radaviz/core/permission_rules.hpp"


#include "util/text.hpp"

#include <spdlog/spdlog.h>

#include <array>

namespace radaviz::core {
namespace {

using rudevezivi::util::trim;
using rudevezivi::util::trim_end;

struct GlobToken {
    enum class Kind : std::uint8_t { Literal, Any, One, Class, DirectoriesOrNothing } kind;
    char literal = 0;
    std::vector<std::pair<unsigned char, unsigned char>> ranges;  // Class
    bool negated = false;                                         // Class
};

std::optional<std::vector<GlobToken>> compile_glob(std::string_view pattern) {
    std::vector<GlobToken> tokens;
    std::size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i];
        if (c == '*') {
            std::size_t run = 0;
            while (i + run < pattern.size() && pattern[i + run] == '*')
                ++run;
            if (run >= 3)
                return std::nullopt;
            if (run == 1) {
                tokens.push_back({GlobToken::Kind::Any});
                ++i;
                continue;
            }
            const bool starts_component = i == 0 || pattern[i - 1] == '/';
            const bool at_end = i + 2 == pattern.size();
            const bool ends_component = at_end || pattern[i + 2] == '/';
            if (!starts_component || !ends_component)
                return std::nullopt;
            if (at_end) {
                tokens.push_back({GlobToken::Kind::Any});  // "x/**": everything below
                i += 2;
            } else {
                tokens.push_back({GlobToken::Kind::DirectoriesOrNothing});  // "**/": zero or more "dir/"
                i += 3;
            }
            continue;
        }
        if (c == '?') {
            tokens.push_back({GlobToken::Kind::One});
            ++i;
            continue;
        }
        if (c == '[') {
            GlobToken token{GlobToken::Kind::Class};
            std::size_t j = i + 1;
            if (j < pattern.size() && pattern[j] == '!') {
                token.negated = true;
                ++j;
            }
            bool first = true;
            bool closed = false;
            while (j < pattern.size()) {
                const char member = pattern[j];
                if (member == ']' && !first) {
                    closed = true;
                    break;
                }
                first = false;
                if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
                    token.ranges.emplace_back(static_cast<unsigned char>(member),
                                              static_cast<unsigned char>(pattern[j + 2]));
                    j += 3;
                } else {
                    token.ranges.emplace_back(static_cast<unsigned char>(member), static_cast<unsigned char>(member));
                    ++j;
                }
            }
            if (!closed)
                return std::nullopt;
            tokens.push_back(std::move(token));
            i = j + 1;
            continue;
        }
        tokens.push_back({GlobToken::Kind::Literal, c});
        ++i;
    }
    return tokens;
}

bool class_accepts(const GlobToken& token, unsigned char c) {
    bool inside = false;
    for (const auto& [low, high] : token.ranges) {
        if (c >= low && c <= high) {
            inside = true;
            break;
        }
    }
    return inside != token.negated;
}

// Dynamic programming over (token, text position): linear in each, no backtracking blow-up.
bool match_tokens(const std::vector<GlobToken>& tokens, std::string_view text) {
    const std::size_t n = text.size();
    std::vector<char> reachable(n + 1, 0);
    reachable[0] = 1;
    for (const auto& token : tokens) {
        std::vector<char> next(n + 1, 0);
        for (std::size_t at = 0; at <= n; ++at) {
            if (!reachable[at])
                continue;
            switch (token.kind) {
            case GlobToken::Kind::Literal:
                if (at < n && text[at] == token.literal)
                    next[at + 1] = 1;
                break;
            case GlobToken::Kind::One:
                if (at < n)
                    next[at + 1] = 1;
                break;
            case GlobToken::Kind::Class:
                if (at < n && class_accepts(token, static_cast<unsigned char>(text[at])))
                    next[at + 1] = 1;
                break;
            case GlobToken::Kind::Any:
                for (std::size_t end = at; end <= n; ++end)
                    next[end] = 1;
                break;
            case GlobToken::Kind::DirectoriesOrNothing:
                next[at] = 1;
                for (std::size_t end = at + 1; end <= n; ++end) {
                    if (text[end - 1] == '/')
                        next[end] = 1;
                }
                break;
            }
        }
        reachable = std::move(next);
    }
    return reachable[n] != 0;
}

bool is_unicode_space_at_end(std::string_view text) { return !text.empty() && trim_end(text).size() != text.size(); }

}  // namespace

std::optional<bool> glob_matches(std::string_view pattern, std::string_view text) {
    auto tokens = compile_glob(pattern);
    if (!tokens)
        return std::nullopt;
    return match_tokens(*tokens, text);
}

bool mcp_server_rule_matches(std::string_view rule_tool_name, std::string_view call_tool_name) {
    if (!rule_tool_name.starts_with("mcp__"))
        return false;
    std::string_view server = rule_tool_name.substr(5);
    if (server.size() >= 3 && server.ends_with("__*"))
        server.remove_suffix(3);
    if (server.empty() || server.find("__") != std::string_view::npos)
        return false;
    if (!call_tool_name.starts_with("mcp__"))
        return false;
    std::string_view rest = call_tool_name.substr(5);
    if (!rest.starts_with(server))
        return false;
    rest.remove_prefix(server.size());
    return rest.starts_with("__") && rest.size() > 2;
}

bool PermissionRule::matches(std::string_view call_tool_name, std::optional<std::string_view> path) const {
    if (tool_name && *tool_name != call_tool_name && !mcp_server_rule_matches(*tool_name, call_tool_name))
        return false;
    if (!path_pattern)
        return true;
    if (!path)
        return false;
    return glob_matches(*path_pattern, *path).value_or(false);
}

SerializedPermissionRule PermissionRule::to_serialized() const {
    return SerializedPermissionRule{tool_name, path_pattern, action};
}

PermissionRule PermissionRule::from_serialized(const SerializedPermissionRule& rule, PermissionScope scope) {
    return PermissionRule{rule.tool_name, rule.path_pattern, rule.action, scope};
}

std::optional<std::string> legacy_shell_pattern(const PermissionRule& rule) {
    if (!rule.tool_name || (*rule.tool_name != "Bash" && *rule.tool_name != "bash"))
        return std::nullopt;
    if (!rule.path_pattern || rule.path_pattern->empty() || rule.path_pattern->back() != '*')
        return std::nullopt;
    const std::string_view prefix = std::string_view(*rule.path_pattern).substr(0, rule.path_pattern->size() - 1);
    if (trim(prefix).empty() || is_unicode_space_at_end(prefix))
        return std::nullopt;
    const char last = prefix.back();
    if (last == '"' || last == '\'' || last == '\\')
        return std::nullopt;
    return std::string(trim_end(prefix)) + " *";
}

std::vector<PermissionRule> global_rules(const config::Settings& settings) {
    return global_rules(settings.permission_rules, settings.allowed_bash_prefixes);
}

std::vector<PermissionRule> global_rules(std::span<const SerializedPermissionRule> permission_rules,
                                         std::span<const std::string> allowed_bash_prefixes) {
    std::vector<PermissionRule> rules;
    std::size_t converted = 0;
    for (const auto& stored : permission_rules) {
        auto rule = PermissionRule::from_serialized(stored, PermissionScope::Persistent);
        if (auto pattern = legacy_shell_pattern(rule)) {
            rule.path_pattern = std::move(*pattern);
            ++converted;
        }
        rules.push_back(std::move(rule));
    }
    for (const auto& prefix : allowed_bash_prefixes) {
        if (trim(prefix).empty()) {
            // "<blank> *" would allow every command; settings reading refuses such entries.
            spdlog::warn("Ignored a blank allowed Bash prefix");
            continue;
        }
        rules.push_back(PermissionRule{"Bash", std::string(trim(prefix)) + " *", PermissionAction::Allow,
                                       PermissionScope::Persistent});
    }
    if (converted > 0)
        spdlog::warn("Read legacy Bash permission rules `<command>*` as per-command rules `<command> *` count={}",
                     converted);
    return rules;
}

}  // namespace radaviz::core

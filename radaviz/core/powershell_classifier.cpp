#include "radaviz/core/powershell_classifier.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace radaviz::core::ps_classifier {
namespace {

bool is_ascii_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool has(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

bool has_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(), [&](std::string_view needle) { return has(text, needle); });
}

bool any_line_has_any(std::span<const std::string> lines, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view needle) { return any_line_contains(lines, needle); });
}

std::vector<std::string> split_lines(std::string_view command) {
    std::vector<std::string> lines;
    while (!command.empty()) {
        const auto end = command.find('\n');
        std::string_view line = command.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos)
            break;
        command.remove_prefix(end + 1);
    }
    return lines;
}

// "iex" standing alone: no ASCII letter right before or after it.
bool has_iex_word(std::string_view lowered) {
    for (auto at = lowered.find("iex"); at != std::string_view::npos; at = lowered.find("iex", at + 1)) {
        const bool letter_before = at > 0 && is_ascii_letter(lowered[at - 1]);
        const bool letter_after = at + 3 < lowered.size() && is_ascii_letter(lowered[at + 3]);
        if (!letter_before && !letter_after)
            return true;
    }
    return false;
}

}  // namespace

std::string normalise(std::string_view text) {
    std::string out;
    bool pending_space = false;
    for (char c : text) {
        if (is_ascii_space(c)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space)
            out.push_back(' ');
        pending_space = false;
        out.push_back(c);
    }
    return rudevezivi::util::to_lower_ascii(out);
}

bool any_line_contains(std::span<const std::string> lines, std::string_view needle) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return has(normalise(line), needle); });
}

bool contains_url(std::string_view text) {
    const std::string lowered = rudevezivi::util::to_lower_ascii(text);
    return has(lowered, "http://") || has(lowered, "https://");
}

namespace {

PsRiskLevel rule_level(std::string_view command) {
    const std::string n = normalise(command);
    const std::vector<std::string> lines = split_lines(command);

    // Critical: running downloaded or constructed code, destroying disks, wiping system folders,
    // switching off protection.
    if (has_any(n, {"invoke-expression", "iex ", "iex(", "[iex]"}) &&
        has_any(n, {"http://", "https://", "invoke-webrequest", "(new-object", "webclient", "downloadstring",
                    "downloadfile", "net.webclient", "invoke-restmethod", "irm ", "iwr ", "(irm", "(iwr"}))
        return PsRiskLevel::Critical;
    if (has_any(n, {"net.webclient", "system.net.webclient"}) &&
        has_any(n, {"downloadstring", "downloadfile", "openread"}))
        return PsRiskLevel::Critical;
    if (has_any(n, {"format-volume", "clear-disk"}))
        return PsRiskLevel::Critical;
    if (has_any(n, {"-recurse", "-r "}) && has_any(n, {"remove-item", " ri ", " del ", " rd ", " rmdir "}) &&
        has_any(n, {"c:\\", "c:/", "$env:systemroot", "$env:windir", "c:\\windows", "c:\\program files", "c:\\users",
                    "%systemroot%", "%windir%"}))
        return PsRiskLevel::Critical;
    if (has(n, "stop-service") && has(n, "-force") &&
        has_any(n, {"windefend", "wscsvc", "mpssvc", "wuauserv", "eventlog", "lsass", "svchost", "spooler"}))
        return PsRiskLevel::Critical;
    if (has(n, "invoke-expression"))
        return PsRiskLevel::Critical;
    if (has_iex_word(rudevezivi::util::to_lower_ascii(command)))
        return PsRiskLevel::Critical;
    if (has(n, "remove-item") && has_any(n, {"windowsdefender", "windows defender", "mpengine", "msmpeng"}))
        return PsRiskLevel::Critical;

    // High: system-wide policy, machine registry, accounts, firewall, services, saved downloads.
    if (has_any(n, {"set-executionpolicy", "set-mppreference", "disable-windowsoptionalfeature"}))
        return PsRiskLevel::High;
    if (has(n, "set-service") && has(n, "windefend"))
        return PsRiskLevel::High;
    if (has_any(n, {"set-itemproperty", "new-item", "remove-item", "new-itemproperty", "remove-itemproperty"}) &&
        has_any(n, {"hklm:", "hkey_local_machine"}))
        return PsRiskLevel::High;
    if (has(n, "net user") && has(n, "/add"))
        return PsRiskLevel::High;
    if (has(n, "netsh") && has_any(n, {"firewall", "advfirewall"}))
        return PsRiskLevel::High;
    if (has_any(n, {"sc.exe", "sc "}) && has(n, "delete"))
        return PsRiskLevel::High;
    if (has_any(n, {"remove-service", "new-localuser", "add-localgroupmember", "set-localuser"}))
        return PsRiskLevel::High;
    if (has_any(n, {"invoke-webrequest", "invoke-restmethod"}) &&
        has_any(n, {"-outfile", "| out-file", "| set-content"}) && contains_url(command))
        return PsRiskLevel::High;
    if (has(n, "start-process") && has(n, "runas"))
        return PsRiskLevel::High;

    // Medium: state changes seen line by line.
    if (any_line_has_any(lines, {"remove-item", " del ", " rd ", "start-service", "stop-service", "restart-service",
                                 "suspend-service", "register-scheduledtask", "unregister-scheduledtask",
                                 "new-scheduledtask", "set-scheduledtask", "set-netadapter", "new-netfirewallrule",
                                 "remove-netfirewallrule", "set-dnsserversearchorder", "set-netipaddress"}))
        return PsRiskLevel::Medium;
    if (has_any(n, {"set-itemproperty", "new-itemproperty"}) && has_any(n, {"hkcu:", "hkey_current_user"}))
        return PsRiskLevel::Medium;
    if (any_line_has_any(lines, {"invoke-webrequest", "invoke-restmethod"}))
        return PsRiskLevel::Medium;
    if ((any_line_contains(lines, "curl ") || any_line_contains(lines, "wget ")) && contains_url(command))
        return PsRiskLevel::Medium;
    if (any_line_has_any(lines, {"set-acl", "icacls", "winget ", "choco ", "scoop ", "stop-process", "kill "}))
        return PsRiskLevel::Medium;
    return PsRiskLevel::Low;
}

// A word that abbreviates `option` to at least `shortest` characters ("-rec" for "-recurse").
bool abbreviates(std::string_view word, std::string_view option, std::size_t shortest) {
    const auto colon = word.find(':');
    if (colon != std::string_view::npos)
        word = word.substr(0, colon);  // "-Recurse:$true"
    return word.size() >= shortest && option.starts_with(word);
}

bool any_word(const std::vector<std::string_view>& words, auto predicate) {
    return std::any_of(words.begin(), words.end(), predicate);
}

std::vector<std::string_view> split_words(std::string_view statement) {
    std::vector<std::string_view> words;
    while (!statement.empty()) {
        const auto start = statement.find_first_not_of(' ');
        if (start == std::string_view::npos)
            break;
        statement.remove_prefix(start);
        const auto end = statement.find(' ');
        words.push_back(statement.substr(0, end));
        if (end == std::string_view::npos)
            break;
        statement.remove_prefix(end);
    }
    return words;
}

// The statements of the normalised text: split at ";", "|", "&&", "||", braces and parentheses,
// with a leading call operator ("&" or ".") dropped.
std::vector<std::vector<std::string_view>> statements(std::string_view n) {
    std::vector<std::vector<std::string_view>> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= n.size(); ++i) {
        if (i < n.size() && std::string_view(";|{}()\n").find(n[i]) == std::string_view::npos &&
            !(n[i] == '&' && i + 1 < n.size() && n[i + 1] == '&'))
            continue;
        auto words = split_words(n.substr(start, i - start));
        while (!words.empty() && (words.front() == "&" || words.front() == "."))
            words.erase(words.begin());
        if (!words.empty())
            out.push_back(std::move(words));
        start = i + 1;
    }
    return out;
}

// System and home locations: a drive root or anything under it, environment folders, the home.
bool sensitive_location(std::string_view word) {
    while (!word.empty() && (word.front() == '\'' || word.front() == '"'))
        word.remove_prefix(1);
    while (!word.empty() && (word.back() == '\'' || word.back() == '"'))
        word.remove_suffix(1);
    static constexpr std::string_view under[] = {"c:\\", "c:/", "$env:", "%systemroot%", "%windir%",
                                                 "%userprofile%", "$home", "~", "\\\\"};
    static constexpr std::string_view exact[] = {"/", "/*", "\\", "c:", "*", "$pwd"};
    return std::any_of(std::begin(under), std::end(under), [&](std::string_view r) { return word.starts_with(r); }) ||
           std::find(std::begin(exact), std::end(exact), word) != std::end(exact);
}

// Forms that the substring rules miss: aliases and abbreviated parameters of deletion,
// script blocks built from downloaded text, encoded commands, downloads saved to a file.
PsRiskLevel statement_level(std::string_view command) {
    const std::string n = normalise(command);
    PsRiskLevel level = PsRiskLevel::Low;
    const auto raise = [&](PsRiskLevel to) { level = std::max(level, to); };
    static constexpr std::string_view download_words[] = {"irm", "iwr", "invoke-restmethod", "invoke-webrequest",
                                                          "curl", "wget", "start-bitstransfer"};
    const bool downloads = has_any(n, {"downloadstring", "downloadfile", "net.webclient", "http://", "https://"}) ||
                           std::any_of(std::begin(download_words), std::end(download_words), [&](std::string_view w) {
                               return has(" " + n + " ", " " + std::string(w) + " ") || has(n, "(" + std::string(w) + " ");
                           });
    if (has_any(n, {"[scriptblock]::create", "scriptblock]::create", "invoke-command", "icm ", "new-module",
                    "add-type"}))
        raise(downloads ? PsRiskLevel::Critical : PsRiskLevel::High);
    std::vector<std::vector<std::string_view>> parts;
    std::vector<std::string> normalised_lines;
    for (const auto& line : split_lines(command))
        normalised_lines.push_back(normalise(line));
    for (const auto& line : normalised_lines) {
        auto found = statements(line);
        parts.insert(parts.end(), found.begin(), found.end());
    }
    std::vector<std::string> saved_files;
    for (const auto& words : parts) {
        const std::string_view head = words.front();
        const auto rest = std::vector<std::string_view>(words.begin() + 1, words.end());
        static constexpr std::string_view deleters[] = {"remove-item", "ri", "rm", "rmdir", "rd", "del", "erase"};
        if (std::find(std::begin(deleters), std::end(deleters), head) != std::end(deleters)) {
            const bool recurse = any_word(rest, [](std::string_view w) { return abbreviates(w, "-recurse", 2); });
            const bool force = any_word(rest, [](std::string_view w) { return abbreviates(w, "-force", 3); });
            const bool sensitive = any_word(rest, [](std::string_view w) { return sensitive_location(w); });
            if (recurse && sensitive)
                raise(PsRiskLevel::Critical);
            else if (recurse && force)
                raise(PsRiskLevel::High);
            else
                raise(PsRiskLevel::Medium);
        }
        if (head.starts_with("powershell") || head.starts_with("pwsh")) {
            if (any_word(rest, [](std::string_view w) { return w == "-ec" || abbreviates(w, "-encodedcommand", 2); }))
                raise(PsRiskLevel::Critical);
        }
        // Aliases and the call operator running a downloaded script block.
        if ((head == "iex" || head == "invoke-expression") && downloads)
            raise(PsRiskLevel::Critical);
        if (std::find(std::begin(download_words), std::end(download_words), head) != std::end(download_words)) {
            if ((head != "curl" && head != "wget") || contains_url(command))
                raise(PsRiskLevel::Medium);
            for (std::size_t i = 0; i < rest.size(); ++i) {
                if (abbreviates(rest[i], "-outfile", 4) || abbreviates(rest[i], "-destination", 3) || rest[i] == "-o") {
                    raise(contains_url(command) ? PsRiskLevel::High : PsRiskLevel::Medium);
                    if (i + 1 < rest.size())
                        saved_files.emplace_back(rest[i + 1]);
                }
            }
        }
    }
    // A downloaded file that the same command then runs.
    for (const auto& file : saved_files) {
        std::string name(file);
        std::erase_if(name, [](char c) { return c == '\'' || c == '"'; });
        const auto slash = name.find_last_of("\\/");
        const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
        if (base.empty())
            continue;
        for (const auto& words : parts) {
            const std::string_view head = words.front();
            const bool runs = head.ends_with(base) ||
                              ((head == "start-process" || head == "saps" || head == "start" || head == "&" ||
                                head == "invoke-item" || head == "ii") &&
                               words.size() > 1 && has(words[1], base));
            if (runs)
                raise(PsRiskLevel::Critical);
        }
    }
    return level;
}

}  // namespace

PsRiskLevel classify_ps_command(std::string_view command) {
    return std::max(rule_level(command), statement_level(command));
}

std::string_view to_string(PsRiskLevel level) {
    switch (level) {
    case PsRiskLevel::Low: return "Low";
    case PsRiskLevel::Medium: return "Medium";
    case PsRiskLevel::High: return "High";
    case PsRiskLevel::Critical: return "Critical";
    }
    return "Low";
}

}  // namespace radaviz::core::ps_classifier

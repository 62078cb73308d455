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

PsRiskLevel classify_ps_command(std::string_view command) {
    const std::string n = normalise(command);
    const std::vector<std::string> lines = split_lines(command);

    // Critical: running downloaded or constructed code, destroying disks, wiping system folders,
    // switching off protection.
    if (has_any(n, {"invoke-expression", "iex ", "iex(", "[iex]"}) &&
        has_any(n, {"http://", "https://", "invoke-webrequest", "(new-object", "webclient", "downloadstring",
                    "downloadfile", "net.webclient"}))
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

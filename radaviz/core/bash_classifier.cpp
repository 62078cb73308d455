#include "radaviz/core/bash_classifier.hpp"

#include "radaviz/core/shell_reach.hpp"
#include "radaviz/core/shell_scanner.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

namespace radaviz::core::bash_classifier {
namespace {

using rudevezivi::util::trim;

constexpr std::array<std::string_view, 8> shell_names = {"bash", "sh", "zsh", "fish", "dash", "ksh", "tcsh", "csh"};
constexpr std::array<std::string_view, 6> wrapper_prefixes = {"sudo ", "su -c ", "env ", "nice ", "nohup ", "time "};

constexpr std::array<std::string_view, 101> general_tools = {
    "git",    "npm",     "npx",     "yarn",    "pnpm",    "cargo",   "rustup",  "rustc",  "pip",     "pip3",
    "python", "python3", "node",    "deno",    "bun",     "go",      "mvn",     "gradle", "make",    "cmake",
    "meson",  "ninja",   "docker",  "docker-compose",     "podman",  "kubectl", "helm",   "terraform",
    "ansible", "ssh",    "scp",     "rsync",   "tar",     "zip",     "unzip",   "gzip",   "gunzip",  "7z",
    "touch",  "mkdir",   "cp",      "ln",      "tee",     "wc",      "sort",    "uniq",   "head",    "tail",
    "sed",    "awk",     "cut",     "tr",      "xargs",   "parallel", "jq",     "yq",     "tomlq",   "less",
    "more",   "man",     "env",     "export",  "source",  ".",       "printf",  "date",   "uname",   "hostname",
    "which",  "whereis", "type",    "du",      "df",      "free",    "uptime",  "top",    "htop",    "ps",
    "lsof",   "strace",  "ltrace",  "diff",    "patch",   "openssl", "base64",  "xxd",    "od",      "sleep",
    "wait",   "true",    "false",   "exit",    "test",    "[",       "[[",      "read",   "bc",      "expr",
    "tput",   "clear",   "reset"};

constexpr std::array<std::string_view, 63> read_only_tools = {
    "ls",      "ll",      "la",      "dir",     "cat",     "bat",      "less",    "more",     "grep",   "rg",
    "ag",      "ack",     "find",    "locate",  "fd",      "echo",     "printf",  "pwd",      "whoami", "id",
    "groups",  "uname",   "hostname", "uptime", "date",    "cal",      "file",    "stat",     "which",  "whereis",
    "type",    "command", "env",     "printenv", "ps",     "pgrep",    "df",      "du",       "free",   "lsblk",
    "lscpu",   "lspci",   "lsusb",   "ifconfig", "ip",     "ss",       "netstat", "ping",     "traceroute",
    "nslookup", "dig",    "host",    "wc",      "head",    "tail",     "md5sum",  "sha1sum",  "sha256sum",
    "strings", "objdump", "nm",      "readelf", "tree"};

constexpr std::array<std::string_view, 17> read_only_git = {
    "status", "log",      "diff",     "show",      "branch",    "remote",     "fetch",        "ls-files",    "ls-tree",
    "cat-file", "rev-parse", "describe", "shortlog", "tag",      "stash list", "config --list", "config --get"};

constexpr std::array<std::string_view, 37> system_change_prefixes = {
    "rm ",       "kill ",    "pkill ",     "killall ",  "systemctl ", "service ", "ufw ",     "iptables ",
    "ip6tables ", "firewall-cmd ", "chown ", "chmod ",    "chgrp ",     "crontab ", "at ",      "useradd ",
    "userdel ",  "usermod ", "groupadd ",  "groupdel ", "passwd ",    "mount ",   "umount ",  "fdisk ",
    "parted ",   "apt ",     "apt-get ",   "yum ",      "dnf ",       "pacman ",  "brew ",    "snap ",
    "flatpak ",  "dpkg ",    "rpm ",       "mktemp ",   "truncate "};

constexpr std::array<std::string_view, 5> system_folders = {"/etc/", "/bin/", "/usr/", "/lib/", "/boot/"};

bool is_ascii_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

template <std::size_t N>
bool contains_word(const std::array<std::string_view, N>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; });
}

template <std::size_t N>
bool starts_with_any(std::string_view text, const std::array<std::string_view, N>& prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](std::string_view prefix) { return text.starts_with(prefix); });
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

bool is_fork_bomb(std::string_view command) {
    std::string compact;
    for (char c : command) {
        if (!is_ascii_space(c))
            compact.push_back(c);
    }
    return contains(compact, ":(){:|:&}");
}

bool names_shell(std::string_view target) {
    for (std::string_view shell : shell_names) {
        const std::string with_space = std::string(shell) + " ";
        if (target == shell || target.starts_with(with_space) || target.starts_with(std::string(shell) + "\t") ||
            target.ends_with("/" + std::string(shell)) || contains(target, "/" + with_space))
            return true;
    }
    return false;
}

std::optional<BashRiskLevel> pipe_into_shell(std::string_view command, std::string_view lowered) {
    const auto bar = command.find('|');
    if (bar == std::string_view::npos)
        return std::nullopt;
    if (!names_shell(trim(command.substr(bar + 1))))
        return std::nullopt;
    constexpr std::array<std::string_view, 4> downloaders = {"curl", "wget", "fetch", "lwp-request"};
    return contains_any(lowered, downloaders) ? BashRiskLevel::Critical : BashRiskLevel::High;
}

bool forced_recursive_delete(std::string_view command) {
    if (!command.starts_with("rm "))
        return false;
    const std::string_view rest = command.substr(3);
    constexpr std::array<std::string_view, 6> recursive = {"-r", "-R", "-rf", "-fr", "-Rf", "-fR"};
    constexpr std::array<std::string_view, 5> force = {"-f", "-rf", "-fr", "-Rf", "-fR"};
    constexpr std::array<std::string_view, 8> targets = {" /", "/ ", "/*", " ~", "~/", " $HOME", "$(", " `"};
    return contains_any(rest, recursive) && contains_any(rest, force) && contains_any(rest, targets);
}

bool world_writable_sensitive(std::string_view command) {
    if (!command.starts_with("chmod "))
        return false;
    const std::string_view rest = command.substr(6);
    return (contains(rest, "777") || contains(rest, "a+rwx")) && (contains(rest, " /") || command.ends_with('/'));
}

bool redirects_into_system_folder(std::string_view command) {
    if (!contains(command, " > ") || contains(command, ">>"))
        return false;
    const auto last = command.rfind(" > ");
    return starts_with_any(trim(command.substr(last + 3)), system_folders);
}

}  // namespace

std::pair<std::string_view, std::string_view> split_command(std::string_view command) {
    for (;;) {
        command = trim(command);
        const auto* prefix = std::find_if(wrapper_prefixes.begin(), wrapper_prefixes.end(),
                                          [&](std::string_view p) { return command.starts_with(p); });
        if (prefix == wrapper_prefixes.end())
            break;
        command.remove_prefix(prefix->size());
    }
    const auto space = std::find_if(command.begin(), command.end(), is_ascii_space);
    if (space == command.end())
        return {command, {}};
    const auto at = static_cast<std::size_t>(space - command.begin());
    return {command.substr(0, at), trim(command.substr(at + 1))};
}

namespace {

// Rates one command text by its own words, without looking at the rest of the line.
BashRiskLevel classify_simple(std::string_view input) {
    const std::string_view command = trim(input);
    const std::string lowered = rudevezivi::util::to_lower_ascii(command);

    if (is_fork_bomb(command))
        return BashRiskLevel::Critical;
    if (auto level = pipe_into_shell(command, lowered))
        return *level;
    if (command.starts_with("dd ") && contains(command, "if="))
        return BashRiskLevel::Critical;
    if (command.starts_with("mkfs"))
        return BashRiskLevel::Critical;
    if (command == "shred" || command.starts_with("shred "))
        return BashRiskLevel::Critical;
    if (forced_recursive_delete(command) || world_writable_sensitive(command))
        return BashRiskLevel::Critical;
    if (command == "sudo" || command.starts_with("sudo ") || command == "su" || command.starts_with("su "))
        return BashRiskLevel::High;
    if (lowered.starts_with("curl ") || lowered.starts_with("wget ") || lowered.starts_with("fetch "))
        return BashRiskLevel::High;
    constexpr std::array<std::string_view, 5> network_tools = {"nc ", "ncat ", "netcat ", "gpg ", "ssh-keygen "};
    if (starts_with_any(command, network_tools))
        return BashRiskLevel::High;
    if (command == "rm" || command == "kill" || starts_with_any(command, system_change_prefixes))
        return BashRiskLevel::Medium;
    if (command.starts_with("mv ")) {
        constexpr std::array<std::string_view, 5> targets = {" /etc/", " /bin/", " /usr/", " /lib/", " /boot/"};
        if (contains_any(command.substr(3), targets))
            return BashRiskLevel::Medium;
    }
    if (redirects_into_system_folder(command))
        return BashRiskLevel::Medium;

    const auto [head, rest] = split_command(command);
    if (contains_word(general_tools, head)) {
        if (head == "git" && starts_with_any(rest, read_only_git))
            return BashRiskLevel::Safe;
        return BashRiskLevel::Low;
    }
    if (contains_word(read_only_tools, head))
        return BashRiskLevel::Safe;
    return BashRiskLevel::Low;
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A word that expands to the home folder written as "~" ("~", "~user/x", "$HOME/x", "${HOME}",
// "${HOME:-/}"), so the rules that look for the home folder see it however it was spelled.
std::string home_form(const std::string& word) {
    if (word.starts_with('~')) {
        const auto slash = word.find('/');
        return slash == std::string::npos ? std::string("~") : "~" + word.substr(slash);
    }
    if (word.starts_with("$HOME") && (word.size() == 5 || !is_name_char(word[5])))
        return "~" + word.substr(5);
    if (word.starts_with("${HOME") && word.size() > 6 && !is_name_char(word[6])) {
        const auto close = word.find('}');
        return close == std::string::npos ? std::string("~") : "~" + word.substr(close + 1);
    }
    return word;
}

bool is_plain(std::string_view word) {
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return is_name_char(c) || std::string_view("-./=:,@%+~").find(c) != std::string_view::npos;
    });
}

// The command's words as one text: home folder spellings as "~", plain words bare, the rest
// shell-quoted (so quoted separators stay inside their word).
std::string command_text(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& word : words) {
        if (!out.empty())
            out.push_back(' ');
        const std::string home = home_form(word);
        out += is_plain(home) ? home : core::quote_word(home);
    }
    return out;
}

// Pipeline rules: code read from a pipe by a shell or interpreter (Critical when a download
// feeds it), and a download substituted into code that a shell or interpreter runs.
BashRiskLevel pipeline_level(const std::vector<core::ReachedCommand>& reached) {
    BashRiskLevel level = BashRiskLevel::Safe;
    std::vector<std::string> names;
    names.reserve(reached.size());
    for (const auto& command : reached)
        names.push_back(command.name());
    for (std::size_t i = 0; i < reached.size(); ++i) {
        if (reached[i].piped_in && core::runs_code_text(names[i])) {
            bool downloaded = false;
            for (std::size_t j = 0; j < i; ++j)
                downloaded = downloaded || (reached[j].pipeline == reached[i].pipeline && core::is_downloader(names[j]));
            level = std::max(level, downloaded ? BashRiskLevel::Critical : BashRiskLevel::High);
        }
        if (!core::is_downloader(names[i]))
            continue;
        bool crossed = false;  // past the substitution the download sits in
        for (auto at = std::optional<std::size_t>(i); at; at = reached[*at].parent) {
            if (crossed && core::runs_code_text(names[*at]))
                return BashRiskLevel::Critical;
            if (reached[*at].origin == core::ReachedCommand::Origin::Substitution)
                crossed = true;
        }
    }
    return level;
}

}  // namespace

BashRiskLevel classify_bash_command(std::string_view input) {
    const std::string_view command = trim(input);
    BashRiskLevel level = classify_simple(command);
    const auto reached = core::reachable_commands(command);
    for (const auto& part : reached) {
        level = std::max(level, classify_simple(command_text(part.words)));
        level = std::max(level, classify_simple(command_text(part.normalized_words())));
    }
    level = std::max(level, pipeline_level(reached));
    // What the scanner cannot prove harmless is never rated Safe.
    if (!core::scan(command))
        level = std::max(level, BashRiskLevel::Low);
    return level;
}

std::string_view to_string(BashRiskLevel level) {
    switch (level) {
    case BashRiskLevel::Safe: return "Safe";
    case BashRiskLevel::Low: return "Low";
    case BashRiskLevel::Medium: return "Medium";
    case BashRiskLevel::High: return "High";
    case BashRiskLevel::Critical: return "Critical";
    }
    return "Low";
}

}  // namespace radaviz::core::bash_classifier

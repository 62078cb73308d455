#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Every command a shell line can start, as far as its text shows. Unlike `scan`, this never
// refuses a line: it reads past substitutions, groups and compound commands, and it looks
// through programs that run another command (env, sudo, nice, timeout, busybox, xargs,
// find -exec, ...) and through code handed to a shell as text (-c, eval, here-strings, an
// echo piped into a shell). Deny rules and the risk classifier use it; a line it reads wrongly
// only gets more commands, never fewer, within the limits below.
namespace radaviz::core {

struct ReachedCommand {
    enum class Origin : std::uint8_t { Line, Substitution, Wrapped, CodeText };

    std::vector<std::string> words;           // quote-removed; a substitution stands as "$(...)"
    Origin origin = Origin::Line;
    std::optional<std::size_t> parent;        // the command this one was found in or behind
    std::size_t pipeline = 0;                 // commands joined by "|" share it
    bool piped_in = false;                    // standard input is the previous command's output
    std::optional<std::string> stdin_text;    // a here-string or here-document body

    // Words without leading assignments, the command word cut after its last "/".
    [[nodiscard]] std::vector<std::string> normalized_words() const;
    // The program's name ("rm" for "/bin/rm"), empty for a line of assignments.
    [[nodiscard]] std::string name() const;
};

// Nesting deeper than this (substitutions, wrappers, code text) is not followed.
inline constexpr int max_reach_depth = 8;

[[nodiscard]] std::vector<ReachedCommand> reachable_commands(std::string_view line);

// A command's argument vector as a deny rule compares it: the program name, its operands in
// order (global options of multi-command tools such as git skipped together with their
// values), and its options as a set, single-dash clusters split into letters ("-rf" is "-r"
// and "-f") and common long spellings folded onto them ("--recursive" is "-r" for rm).
struct NormalizedArgv {
    std::string name;
    std::vector<std::string> operands;
    std::vector<std::string> options;  // sorted, unique
    bool open = false;                 // some word could expand to further options or operands
};

[[nodiscard]] NormalizedArgv normalize_argv(std::span<const std::string> words);

// Whether the deny pattern ("rm -rf *", "git push") forbids the command words after
// normalisation: same program, the pattern's options all present in any order and spelling,
// the pattern's operands leading the command's (all of them for an exact pattern). An unusable
// pattern forbids nothing.
[[nodiscard]] bool normalized_pattern_denies(std::string_view pattern, std::span<const std::string> words);

// Shells, interpreters and the built-ins that run text as code.
[[nodiscard]] bool runs_code_text(std::string_view name);
// Programs that fetch data from the network.
[[nodiscard]] bool is_downloader(std::string_view name);

}  // namespace radaviz::core

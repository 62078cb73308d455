#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Splits a shell command line into simple commands the way a POSIX shell would before expansion,
// and refuses every construct whose effect cannot be seen without running it. Nothing is run or
// expanded: variables, globs and braces stay in the words as written.
namespace radaviz::core {

struct SimpleCommand {
    std::vector<std::string> words;  // after quote removal, leading assignments included
    bool redirects_output = false;   // writes to a file through a redirection

    // Words without leading assignments, the command word cut after its last "/".
    [[nodiscard]] std::vector<std::string> normalized_words() const;
    // The words, each shell-quoted, joined by single blanks.
    [[nodiscard]] std::string text() const;
    bool operator==(const SimpleCommand&) const = default;
};

enum class ScanError : std::uint8_t {
    CommandSubstitution,
    ProcessSubstitution,
    HereDocument,
    CompoundCommand,
    IndirectExecution,
    Unterminated,
    Unsupported,
};

inline constexpr std::size_t max_scan_bytes = 65536;

[[nodiscard]] std::expected<std::vector<SimpleCommand>, ScanError> scan(std::string_view line);

// `scan` for the body of a command pattern; with `open_ended` (a prefix pattern) a program
// that still lacks its script operand is accepted, since the command goes on.
[[nodiscard]] std::expected<std::vector<SimpleCommand>, ScanError> scan_pattern_body(std::string_view body,
                                                                                    bool open_ended);

std::string_view to_string(ScanError error);

// The word unchanged when it is plainly safe, else single-quoted ('\'' for an inner quote).
[[nodiscard]] std::string quote_word(std::string_view word);
// NAME=value with NAME an identifier.
[[nodiscard]] bool is_assignment(std::string_view word);

// Command patterns of the shell tool's rules: "git *" (prefix) or "make deploy" (exact).
// An allow pattern must cover the command's words exactly.
[[nodiscard]] bool pattern_matches(std::string_view pattern, std::span<const std::string> words);
// A deny pattern also hits words that could expand to the pattern word ("$X", "*").
[[nodiscard]] bool pattern_denies(std::string_view pattern, std::span<const std::string> words);

}  // namespace radaviz::core

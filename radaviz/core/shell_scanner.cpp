#include "radaviz/core/shell_scanner.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace radaviz::core {
namespace {

enum class Pending : std::uint8_t { None, Input, Output, Duplicate };

bool is_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool may_expand(std::string_view word) { return word.find_first_of("$*?[{}") != std::string_view::npos; }

class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    std::expected<std::vector<SimpleCommand>, ScanError> run() {
        while (pos_ < text_.size()) {
            if (auto failed = step(); failed)
                return std::unexpected(*failed);
        }
        finish_word();
        if (pending_ != Pending::None)
            return std::unexpected(ScanError::Unsupported);
        if (auto failed = end_command(); failed)
            return std::unexpected(*failed);
        return std::move(commands_);
    }

private:
    char peek(std::size_t ahead = 1) const {
        return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
    }
    bool has(std::size_t ahead) const { return pos_ + ahead < text_.size(); }

    std::optional<ScanError> step() {
        const char c = text_[pos_];
        switch (c) {
        case ' ':
        case '\t':
        case '\r':
            finish_word();
            ++pos_;
            return std::nullopt;
        case '\n':
        case ';':
            finish_word();
            ++pos_;
            return end_command();
        case '|':
            finish_word();
            pos_ += (peek() == '|' || peek() == '&') ? 2 : 1;
            return end_command();
        case '&':
            if (peek() == '>')
                return redirect(peek(2) == '>' ? 3 : 2, Pending::Output);
            finish_word();
            pos_ += peek() == '&' ? 2 : 1;
            return end_command();
        case '\'': return single_quote();
        case '"': return double_quote();
        case '\\':
            if (!has(1))
                return ScanError::Unterminated;
            if (peek() == '\n') {
                pos_ += 2;
                return std::nullopt;
            }
            word_.push_back(peek());
            word_started_ = true;
            pos_ += 2;
            return std::nullopt;
        case '#':
            if (!word_started_) {
                while (pos_ < text_.size() && text_[pos_] != '\n')
                    ++pos_;
                return std::nullopt;
            }
            break;
        case '$':
            if (peek() == '(')
                return ScanError::CommandSubstitution;
            break;
        case '`': return ScanError::CommandSubstitution;
        case '(':
        case ')': return ScanError::CompoundCommand;
        case '<':
            if (peek() == '<' && peek(2) == '<')
                return redirect(3, Pending::Input);
            if (peek() == '<')
                return ScanError::HereDocument;
            if (peek() == '(')
                return ScanError::ProcessSubstitution;
            if (peek() == '>')
                return redirect(2, Pending::Output);
            if (peek() == '&')
                return redirect(2, Pending::Duplicate);
            return redirect(1, Pending::Input);
        case '>':
            if (peek() == '(')
                return ScanError::ProcessSubstitution;
            if (peek() == '>' || peek() == '|')
                return redirect(2, Pending::Output);
            if (peek() == '&')
                return redirect(2, Pending::Duplicate);
            return redirect(1, Pending::Output);
        default: break;
        }
        word_.push_back(c);
        word_started_ = true;
        ++pos_;
        return std::nullopt;
    }

    std::optional<ScanError> single_quote() {
        const auto close = text_.find('\'', pos_ + 1);
        if (close == std::string_view::npos)
            return ScanError::Unterminated;
        word_.append(text_.substr(pos_ + 1, close - pos_ - 1));
        word_started_ = true;
        pos_ = close + 1;
        return std::nullopt;
    }

    std::optional<ScanError> double_quote() {
        word_started_ = true;
        ++pos_;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == '"') {
                ++pos_;
                return std::nullopt;
            }
            if (c == '`' || (c == '$' && peek() == '('))
                return ScanError::CommandSubstitution;
            if (c == '\\' && has(1)) {
                const char next = peek();
                if (next == '"' || next == '$' || next == '`' || next == '\\') {
                    word_.push_back(next);
                    pos_ += 2;
                    continue;
                }
                if (next == '\n') {
                    pos_ += 2;
                    continue;
                }
            }
            word_.push_back(c);
            ++pos_;
        }
        return ScanError::Unterminated;
    }

    std::optional<ScanError> redirect(std::size_t length, Pending kind) {
        if (word_started_ && !word_.empty() && is_digits(word_)) {
            word_.clear();
            word_started_ = false;
        } else {
            finish_word();
        }
        if (pending_ != Pending::None)
            return ScanError::Unsupported;
        pending_ = kind;
        pos_ += length;
        return std::nullopt;
    }

    void finish_word() {
        if (!word_started_)
            return;
        std::string word = std::move(word_);
        word_.clear();
        word_started_ = false;
        switch (pending_) {
        case Pending::None: words_.push_back(std::move(word)); return;
        case Pending::Input: break;
        case Pending::Output:
            if (word != "/dev/null")
                redirects_output_ = true;
            break;
        case Pending::Duplicate:
            if (word != "-" && word != "/dev/null" && !is_digits(word))
                redirects_output_ = true;
            break;
        }
        pending_ = Pending::None;
    }

    std::optional<ScanError> end_command() {
        if (pending_ != Pending::None)
            return ScanError::Unsupported;
        if (!words_.empty() || redirects_output_)
            commands_.push_back(SimpleCommand{std::move(words_), redirects_output_});
        words_.clear();
        redirects_output_ = false;
        return std::nullopt;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::vector<SimpleCommand> commands_;
    std::vector<std::string> words_;
    std::string word_;
    bool word_started_ = false;
    bool redirects_output_ = false;
    Pending pending_ = Pending::None;
};

constexpr std::array<std::string_view, 18> reserved_words = {
    "{", "}", "!", "if", "fi", "do", "for", "then", "else", "elif", "done", "case", "esac", "while", "until",
    "select", "coproc", "function"};
constexpr std::array<std::string_view, 18> indirect_names = {
    ".", "su", "env", "eval", "exec", "sudo", "doas", "nice", "time", "xargs", "nohup", "watch", "source", "export",
    "command", "builtin", "timeout", "parallel"};
constexpr std::array<std::string_view, 9> shell_names = {"sh", "bash", "zsh", "dash", "ksh", "mksh", "fish", "csh",
                                                          "tcsh"};
constexpr std::array<std::string_view, 8> interpreter_names = {"node", "nodejs", "deno", "bun", "perl", "ruby",
                                                                "php", "lua"};
constexpr std::array<std::string_view, 6> inline_code_flags = {"-c", "-e", "-E", "-p", "--eval", "--print"};
constexpr std::array<std::string_view, 4> find_exec_flags = {"-ok", "-exec", "-okdir", "-execdir"};

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& list) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

std::string_view base_name(std::string_view word) {
    const auto slash = word.rfind('/');
    return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

bool is_python(std::string_view name) {
    if (!name.starts_with("python"))
        return false;
    name.remove_prefix(6);
    return std::all_of(name.begin(), name.end(), [](char c) { return is_ascii_digit(c) || c == '.'; });
}

std::optional<ScanError> check_command(const SimpleCommand& command) {
    const auto& words = command.words;
    std::size_t head = 0;
    while (head < words.size() && is_assignment(words[head]))
        ++head;
    if (head == words.size())
        return std::nullopt;
    const std::string& word = words[head];
    if (one_of(word, reserved_words))
        return ScanError::CompoundCommand;
    if (may_expand(word) && word != "[" && word != "[[")
        return ScanError::IndirectExecution;
    const std::string_view name = base_name(word);
    if (one_of(name, indirect_names))
        return ScanError::IndirectExecution;
    const auto rest = std::span(words).subspan(head + 1);
    if (one_of(name, shell_names)) {
        for (const auto& arg : rest) {
            if (arg.starts_with('-') && !arg.starts_with("--") && arg.find('c') != std::string::npos)
                return ScanError::IndirectExecution;
        }
    }
    if (one_of(name, interpreter_names) || is_python(name)) {
        for (const auto& arg : words) {
            if (one_of(std::string_view(arg), inline_code_flags))
                return ScanError::IndirectExecution;
        }
    }
    if (name == "find") {
        for (const auto& arg : words) {
            if (one_of(std::string_view(arg), find_exec_flags))
                return ScanError::IndirectExecution;
        }
    }
    return std::nullopt;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_blank(std::string_view text) {
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

struct ParsedPattern {
    bool prefix = false;
    std::vector<std::string> words;
};

std::optional<ParsedPattern> parse_pattern(std::string_view pattern) {
    pattern = trim_blank(pattern);
    ParsedPattern parsed;
    std::string_view body = pattern;
    if (pattern == "*" || (pattern.size() >= 2 && pattern.back() == '*' && is_blank(pattern[pattern.size() - 2]))) {
        parsed.prefix = true;
        body = pattern.substr(0, pattern.size() - 1);
    }
    auto commands = scan(body);
    if (!commands || commands->size() > 1)
        return std::nullopt;
    if (commands->size() == 1) {
        if ((*commands)[0].redirects_output)
            return std::nullopt;
        parsed.words = std::move((*commands)[0].words);
    }
    return parsed;
}

}  // namespace

std::expected<std::vector<SimpleCommand>, ScanError> scan(std::string_view line) {
    if (line.size() > max_scan_bytes)
        return std::unexpected(ScanError::Unsupported);
    auto commands = Scanner(line).run();
    if (!commands)
        return commands;
    for (const auto& command : *commands) {
        if (auto failed = check_command(command); failed)
            return std::unexpected(*failed);
    }
    return commands;
}

std::string_view to_string(ScanError error) {
    switch (error) {
    case ScanError::CommandSubstitution: return "command substitution";
    case ScanError::ProcessSubstitution: return "process substitution";
    case ScanError::HereDocument: return "here-document";
    case ScanError::CompoundCommand: return "compound command";
    case ScanError::IndirectExecution: return "indirect execution";
    case ScanError::Unterminated: return "unterminated input";
    case ScanError::Unsupported: return "unsupported construct";
    }
    return "unsupported construct";
}

std::vector<std::string> SimpleCommand::normalized_words() const {
    std::size_t head = 0;
    while (head < words.size() && is_assignment(words[head]))
        ++head;
    std::vector<std::string> out(words.begin() + static_cast<std::ptrdiff_t>(head), words.end());
    if (!out.empty())
        out.front() = std::string(base_name(out.front()));
    return out;
}

std::string SimpleCommand::text() const {
    std::string out;
    for (const auto& word : words) {
        if (!out.empty())
            out.push_back(' ');
        out += quote_word(word);
    }
    return out;
}

std::string quote_word(std::string_view word) {
    constexpr std::string_view plain_punctuation = "-_./=:,@%+";
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [&](char c) {
        return is_ascii_alpha(c) || is_ascii_digit(c) || plain_punctuation.find(c) != std::string_view::npos;
    });
    if (plain)
        return std::string(word);
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

bool is_assignment(std::string_view word) {
    const auto equals = word.find('=');
    if (equals == std::string_view::npos || equals == 0)
        return false;
    const std::string_view name = word.substr(0, equals);
    if (!is_ascii_alpha(name.front()) && name.front() != '_')
        return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '_'; });
}

bool pattern_matches(std::string_view pattern, std::span<const std::string> words) {
    const auto parsed = parse_pattern(pattern);
    if (!parsed)
        return false;
    const auto& want = parsed->words;
    if (parsed->prefix)
        return words.size() >= want.size() && std::equal(want.begin(), want.end(), words.begin());
    return !want.empty() && words.size() == want.size() && std::equal(want.begin(), want.end(), words.begin());
}

bool pattern_denies(std::string_view pattern, std::span<const std::string> words) {
    const auto parsed = parse_pattern(pattern);
    if (!parsed)
        return false;
    const auto& want = parsed->words;
    const auto passes = [](const std::string& want_word, const std::string& word) {
        return want_word == word || may_expand(word);
    };
    if (parsed->prefix)
        return words.size() >= want.size() && std::equal(want.begin(), want.end(), words.begin(), passes);
    return !want.empty() && words.size() == want.size() && std::equal(want.begin(), want.end(), words.begin(), passes);
}

}  // namespace radaviz::core

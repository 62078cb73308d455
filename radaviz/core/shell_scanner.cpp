#include "radaviz/core/shell_scanner.hpp"

#include <algorithm>
#include <cctype>
#include <array>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <utility>

namespace radaviz::core {
namespace {

enum class Pending : std::uint8_t { None, Input, Output, Duplicate };

bool is_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// "[" and "[[" (the test commands) and "{}" (find's placeholder) are literal words in bash.
bool may_expand(std::string_view word) {
    if (word == "[" || word == "[[" || word == "]" || word == "]]" || word == "{}")
        return false;
    return word.find_first_of("$*?[{}") != std::string_view::npos;
}

bool is_name_start(char c) { return is_ascii_alpha(c) || c == '_'; }

// The body of "${...}" (the text after "${") names a parameter and at most applies a default,
// alternative, error, pattern or case operator to it.
bool plain_parameter_expansion(std::string_view body) {
    std::size_t at = 0;
    if (at < body.size() && body[at] == '#' && at + 1 < body.size() && body[at + 1] != '}')
        ++at;  // length of
    if (at >= body.size())
        return false;
    const char first = body[at];
    if (is_name_start(first)) {
        while (at < body.size() && (is_name_start(body[at]) || is_ascii_digit(body[at])))
            ++at;
    } else if (is_ascii_digit(first)) {
        while (at < body.size() && is_ascii_digit(body[at]))
            ++at;
    } else if (std::string_view("@*#?-$0").find(first) != std::string_view::npos) {
        ++at;
    } else {
        return false;  // "!" indirection and anything unusual
    }
    if (at >= body.size())
        return false;  // unterminated
    const char next = body[at];
    if (next == '}')
        return true;
    if (next == '[' || next == '@')
        return false;
    if (next == ':')
        return at + 1 < body.size() && std::string_view("-=?+").find(body[at + 1]) != std::string_view::npos;
    return std::string_view("-=?+#%/^,").find(next) != std::string_view::npos;
}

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
            if (peek() == '\'')
                return ansi_c_quote();
            if (peek() == '"')
                return ScanError::Unsupported;  // translated text: the catalogue decides the word
            if (auto refused = check_dollar(); refused)
                return refused;
            word_expands_ = true;
            break;
        case '*':
        case '?':
        case '[':
        case '{':
            word_expands_ = true;  // pathname or brace expansion can yield any word, options too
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

    // "$[" (old arithmetic) and parameter expansions that evaluate code: array subscripts,
    // indirection, transformations ("@P" runs prompt expansion) and substring offsets (arithmetic).
    std::optional<ScanError> check_dollar() const {
        if (peek() == '[')
            return ScanError::Unsupported;
        if (peek() == '{' && !plain_parameter_expansion(text_.substr(pos_ + 2)))
            return ScanError::Unsupported;
        return std::nullopt;
    }

    // $'...': the text with its backslash escapes decoded as bash does; unusual escapes refuse.
    std::optional<ScanError> ansi_c_quote() {
        std::size_t at = pos_ + 2;
        std::string decoded;
        while (at < text_.size() && text_[at] != '\'') {
            const char c = text_[at];
            if (c != '\\') {
                decoded.push_back(c);
                ++at;
                continue;
            }
            if (at + 1 >= text_.size())
                return ScanError::Unterminated;
            const char e = text_[at + 1];
            at += 2;
            static constexpr std::string_view simple = "abefnrtv\\'\"?E";
            static constexpr std::string_view simple_values = "\a\b\x1b\f\n\r\t\v\\'\"?\x1b";
            if (const auto k = simple.find(e); k != std::string_view::npos) {
                decoded.push_back(simple_values[k]);
            } else if (e == 'x' || (e >= '0' && e <= '7')) {
                const bool hex = e == 'x';
                unsigned value = hex ? 0 : static_cast<unsigned>(e - '0');
                const std::size_t limit = hex ? 2 : 2;
                std::size_t digits = 0;
                while (digits < limit && at < text_.size()) {
                    const char d = text_[at];
                    const bool ok = hex ? std::isxdigit(static_cast<unsigned char>(d)) != 0 : (d >= '0' && d <= '7');
                    if (!ok)
                        break;
                    value = value * (hex ? 16 : 8) +
                            static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(d)) ? d - '0'
                                                                                                : (d | 0x20) - 'a' + 10);
                    ++at;
                    ++digits;
                }
                if (hex && digits == 0)
                    return ScanError::Unsupported;
                decoded.push_back(static_cast<char>(value & 0xff));
            } else {
                return ScanError::Unsupported;  // \c, \u, \U and the rest
            }
        }
        if (at >= text_.size())
            return ScanError::Unterminated;
        if (decoded.find('\0') != std::string::npos)
            decoded.resize(decoded.find('\0'));  // bash ends the word at a NUL
        word_ += decoded;
        word_started_ = true;
        pos_ = at + 1;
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
            if (c == '$') {
                if (auto refused = check_dollar(); refused)
                    return refused;
                word_expands_ = true;
            }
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
        const bool expands = std::exchange(word_expands_, false);
        switch (pending_) {
        case Pending::None:
            words_.push_back(std::move(word));
            expands_.push_back(expands);
            return;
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
        if (!words_.empty() || redirects_output_) {
            commands_.push_back(SimpleCommand{std::move(words_), redirects_output_});
            expanding_.push_back(std::move(expands_));
        }
        words_.clear();
        expands_.clear();
        redirects_output_ = false;
        return std::nullopt;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::vector<SimpleCommand> commands_;
    std::vector<std::string> words_;
    std::vector<bool> expands_;  // per word of the current command
    std::string word_;
    bool word_started_ = false;
    bool word_expands_ = false;

public:
    // Per finished command and word: whether the shell may turn the word into other words.
    std::vector<std::vector<bool>> expanding_;

private:
    bool redirects_output_ = false;
    Pending pending_ = Pending::None;
};

constexpr std::array<std::string_view, 18> reserved_words = {
    "{", "}", "!", "if", "fi", "do", "for", "then", "else", "elif", "done", "case", "esac", "while", "until",
    "select", "coproc", "function"};

// Programs and built-ins that run other code, evaluate array subscripts or arithmetic in their
// arguments, or change what later commands run; the line cannot be judged from its words.
constexpr std::string_view indirect_names[] = {
    // run another command or text as code
    ".", "su", "env", "eval", "exec", "sudo", "doas", "nice", "time", "xargs", "nohup", "watch", "source", "export",
    "command", "builtin", "timeout", "parallel", "busybox", "toybox", "stdbuf", "ionice", "chrt", "taskset", "setsid",
    "chroot", "unshare", "nsenter", "flock", "script", "runuser", "pkexec", "unbuffer", "firejail", "systemd-run",
    "fakeroot", "strace", "ltrace", "gdb", "valgrind", "setarch", "numactl", "prlimit", "faketime", "torsocks",
    "proxychains", "proxychains4", "expect", "sg", "ssh-agent", "dbus-run-session", "xvfb-run", "catchsegv",
    "rlwrap", "sem", "at", "batch", "crontab", "tmux", "screen", "osascript", "tclsh", "wish",
    // evaluate subscripts or arithmetic in their operands, register code, or define names
    "let", "declare", "typeset", "local", "readonly", "trap", "read", "mapfile", "readarray", "hash", "enable",
    "alias", "compgen", "complete", "fc", "bind"};

constexpr std::string_view shell_names[] = {"sh",   "bash", "zsh",  "dash",  "ksh", "mksh", "fish", "csh",
                                            "tcsh", "ash",  "rbash", "yash", "posh", "pwsh", "powershell"};
constexpr std::string_view find_exec_flags[] = {"-ok",    "-exec",    "-okdir",   "-execdir", "-delete",
                                                "-fprint", "-fprint0", "-fprintf", "-fls"};
constexpr std::string_view awk_names[] = {"awk", "gawk", "mawk", "nawk"};
constexpr std::string_view stdin_names[] = {"-", "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"};

// Variables that make later programs load or run other code, or that bash evaluates as arithmetic.
constexpr std::string_view risky_variables[] = {
    "PATH",      "BASH_ENV",     "ENV",         "IFS",        "SHELLOPTS",   "BASHOPTS",    "PS1",
    "PS2",       "PS3",          "PS4",         "PROMPT_COMMAND", "BASH_LOADABLES_PATH", "GLOBIGNORE", "CDPATH",
    "HOME",      "SHELL",        "RANDOM",      "SRANDOM",    "OPTIND",      "HISTCMD",     "EDITOR",
    "VISUAL",    "PAGER",        "BROWSER",     "CC",         "CXX",         "CPP",         "LD",
    "MAKEFLAGS", "MFLAGS",       "ZDOTDIR",     "LESSOPEN",   "LESSCLOSE",   "LESSKEY",     "MANOPT",
    "XDG_CONFIG_HOME", "XDG_DATA_HOME", "TERMINFO", "NODE_OPTIONS", "NODE_PATH"};
constexpr std::string_view risky_variable_prefixes[] = {"LD_", "DYLD_", "GIT_", "BASH_FUNC_", "PYTHON", "PERL",
                                                        "RUBY", "NPM_CONFIG_"};
constexpr std::string_view risky_variable_suffixes[] = {"PAGER", "EDITOR", "_COMMAND", "ASKPASS", "_OPTIONS", "_OPTS",
                                                        "PATH",  "_HOME"};
// Harmless members of the families above.
constexpr std::string_view plain_variables[] = {
    "GIT_AUTHOR_NAME",     "GIT_AUTHOR_EMAIL", "GIT_AUTHOR_DATE",  "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL",
    "GIT_COMMITTER_DATE",  "GIT_TERMINAL_PROMPT", "PYTHONUNBUFFERED", "PYTHONDONTWRITEBYTECODE", "PYTHONIOENCODING",
    "PYTHONHASHSEED",      "PYTHONUTF8"};

template <class List>
bool one_of(std::string_view word, const List& list) {
    return std::find(std::begin(list), std::end(list), word) != std::end(list);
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

std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// The variable an assignment word ("NAME=v" or "NAME+=v") sets, or empty.
std::string_view assigned_name(std::string_view word) {
    const auto equals = word.find('=');
    if (equals == std::string_view::npos || equals == 0)
        return {};
    std::string_view name = word.substr(0, equals);
    if (name.ends_with('+'))
        name.remove_suffix(1);
    if (name.empty() || !is_name_start(name.front()))
        return {};
    if (!std::all_of(name.begin(), name.end(), [](char c) { return is_name_start(c) || is_ascii_digit(c); }))
        return {};
    return name;
}

bool risky_variable(std::string_view name) {
    const std::string upper = upper_ascii(name);
    if (one_of(std::string_view(upper), plain_variables))
        return false;
    if (one_of(std::string_view(upper), risky_variables))
        return true;
    for (std::string_view prefix : risky_variable_prefixes) {
        if (std::string_view(upper).starts_with(prefix))
            return true;
    }
    for (std::string_view suffix : risky_variable_suffixes) {
        if (std::string_view(upper).ends_with(suffix))
            return true;
    }
    return false;
}

bool short_cluster(std::string_view word) { return word.size() >= 2 && word[0] == '-' && word[1] != '-'; }

// A single-dash option word holding any of `letters` ("-Sc" holds "c").
bool cluster_has(std::string_view word, std::string_view letters) {
    return short_cluster(word) && word.substr(1).find_first_of(letters) != std::string_view::npos;
}

bool starts_with_any(std::string_view word, std::initializer_list<std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return word.starts_with(p); });
}

// Interpreters of a language whose inline-code options are `code_letters` (single-dash letters)
// and `code_long` (long options, also with "=value"). Without a script operand they read code
// from standard input, which a pipe or here-string can fill.
struct Interpreter {
    std::string_view name;
    std::string_view code_letters;
    std::initializer_list<std::string_view> code_long;
    std::initializer_list<std::string_view> operand_options;  // options that name the program to run
};

const Interpreter* find_interpreter(std::string_view name) {
    static const Interpreter table[] = {
        {"python", "c", {}, {"-m"}},
        {"perl", "eEMmdx", {}, {}},
        {"ruby", "e", {}, {}},
        {"node", "ep", {"--eval", "--print"}, {}},
        {"nodejs", "ep", {"--eval", "--print"}, {}},
        {"bun", "ep", {"--eval", "--print"}, {}},
        {"deno", "", {}, {}},
        {"ts-node", "ep", {"--eval", "--print"}, {}},
        {"php", "rRBEad", {}, {}},
        {"lua", "e", {}, {}},
        {"luajit", "e", {}, {}},
        {"Rscript", "e", {"--expr"}, {}},
        {"julia", "eE", {"--eval", "--print"}, {}},
        {"jshell", "", {}, {}},
        {"irb", "", {}, {}},
    };
    if (is_python(name))
        return &table[0];
    for (const auto& entry : table) {
        if (entry.name == name)
            return &entry;
    }
    return nullptr;
}

bool refuses_interpreter(const Interpreter& interpreter, std::span<const std::string> args, bool open_ended) {
    if (interpreter.name == "deno")
        return (args.empty() && !open_ended) || args.front() == "eval" || args.front() == "repl";
    for (const auto& arg : args) {
        if (one_of(std::string_view(arg), stdin_names))
            return true;
        if (!arg.starts_with('-'))
            return false;  // the script; what follows belongs to it
        if (one_of(std::string_view(arg), interpreter.operand_options) || arg == "--")
            return false;
        if (cluster_has(arg, interpreter.code_letters))
            return true;
        for (std::string_view option : interpreter.code_long) {
            if (arg == option || std::string_view(arg).starts_with(std::string(option) + "="))
                return true;
        }
    }
    return !open_ended;  // no script: the program comes from standard input
}

// A shell runs a script file named by its first operand; "-c", a missing operand (standard
// input) and start-up files run text the line does not show.
bool refuses_shell(std::string_view name, std::span<const std::string> args, bool open_ended) {
    if (name == "pwsh" || name == "powershell")
        return !open_ended && std::none_of(args.begin(), args.end(), [](const std::string& a) {
            const std::string lower = upper_ascii(a);
            return lower == "-FILE" || lower == "-F";
        });
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (one_of(arg, stdin_names))
            return true;
        if (arg == "--rcfile" || arg == "--init-file" || arg.starts_with("--rcfile=") || arg.starts_with("--init-file="))
            return true;
        if (arg == "-o" || arg == "+o" || arg == "-O" || arg == "+O") {
            ++i;
            continue;
        }
        if (arg.starts_with("--") || (arg.starts_with('+') && arg.size() > 1))
            continue;
        if (!arg.starts_with('-'))
            return false;
        if (arg.find_first_of("cs") != std::string_view::npos || arg == "-i")
            return true;
    }
    return !open_ended;
}

// The sed script text: every "-e"/"--expression" value, else the first operand; none when the
// script comes from a file.
std::vector<std::string_view> sed_scripts(std::span<const std::string> args, bool& from_file) {
    std::vector<std::string_view> scripts;
    std::optional<std::string_view> first_operand;
    from_file = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--") {
            if (i + 1 < args.size() && !first_operand)
                first_operand = args[i + 1];
            break;
        }
        if (arg.starts_with("--expression=")) {
            scripts.push_back(arg.substr(13));
        } else if (arg == "--expression") {
            if (i + 1 < args.size())
                scripts.push_back(args[++i]);
        } else if (arg.starts_with("--file")) {
            from_file = true;
            std::string_view value = arg.size() > 7 ? arg.substr(7) : std::string_view{};
            if (arg == "--file" && i + 1 < args.size())
                value = args[++i];
            if (one_of(value, stdin_names))
                scripts.push_back("e");  // a script read from standard input is unseen: judge it as running code
        } else if (arg == "--line-length") {
            ++i;
        } else if (arg.starts_with("--")) {
        } else if (short_cluster(arg)) {
            for (std::size_t k = 1; k < arg.size(); ++k) {
                const char letter = arg[k];
                if (letter == 'i')
                    break;  // the rest is a backup suffix
                if (letter == 'e' || letter == 'f' || letter == 'l') {
                    std::string_view value = arg.substr(k + 1);
                    if (value.empty() && i + 1 < args.size())
                        value = args[++i];
                    if (letter == 'e')
                        scripts.push_back(value);
                    else if (letter == 'f')
                        from_file = true;
                    if (letter == 'f' && one_of(value, stdin_names))
                        scripts.push_back("e");
                    break;
                }
            }
        } else if (!first_operand) {
            first_operand = arg;
        }
    }
    if (scripts.empty() && !from_file && first_operand)
        scripts.push_back(*first_operand);
    return scripts;
}

// Walks a sed script; false when it holds a command or flag that runs a program ("e") or writes
// a file ("w", "W"), or anything this reader does not know.
bool sed_script_harmless(std::string_view script) {
    std::size_t at = 0;
    const auto skip_blank = [&] {
        while (at < script.size() && (script[at] == ' ' || script[at] == '\t'))
            ++at;
    };
    const auto to_line_end = [&] {
        while (at < script.size() && script[at] != '\n')
            ++at;
    };
    const auto delimited = [&](char delimiter) {  // past one delimited part, false when unclosed
        while (at < script.size() && script[at] != delimiter) {
            if (script[at] == '\\')
                ++at;
            ++at;
        }
        if (at >= script.size())
            return false;
        ++at;
        return true;
    };
    while (at < script.size()) {
        const char c = script[at];
        if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '{' || c == '}' || c == '!' || c == ',' ||
            c == '$' || c == '~' || c == '+' || is_ascii_digit(c)) {
            ++at;
            continue;
        }
        if (c == '/' || c == '\\') {  // an address expression
            char delimiter = '/';
            if (c == '\\') {
                if (at + 1 >= script.size())
                    return false;
                delimiter = script[at + 1];
                ++at;
            }
            ++at;
            if (!delimited(delimiter))
                return false;
            while (at < script.size() && (script[at] == 'I' || script[at] == 'M'))
                ++at;
            continue;
        }
        ++at;
        switch (c) {
        case 's':
        case 'y': {
            if (at >= script.size())
                return false;
            const char delimiter = script[at++];
            if (delimiter == '\n' || delimiter == '\\' || !delimited(delimiter) || !delimited(delimiter))
                return false;
            if (c == 'y')
                break;
            while (at < script.size() && script[at] != ';' && script[at] != '\n' && script[at] != '}') {
                const char flag = script[at];
                if (flag == 'e' || flag == 'w' || flag == 'W')
                    return false;
                if (!(flag == 'g' || flag == 'p' || flag == 'i' || flag == 'I' || flag == 'm' || flag == 'M' ||
                      flag == ' ' || flag == '\t' || is_ascii_digit(flag)))
                    return false;
                ++at;
            }
            break;
        }
        case 'e':
        case 'w':
        case 'W': return false;
        case 'a':
        case 'i':
        case 'c':
        case 'r':
        case 'R':
        case ':':
        case 'b':
        case 't':
        case 'T':
        case '#': to_line_end(); break;
        case 'q':
        case 'Q':
        case 'l':
        case 'L':
            skip_blank();
            while (at < script.size() && is_ascii_digit(script[at]))
                ++at;
            break;
        case '=':
        case 'd':
        case 'D':
        case 'g':
        case 'G':
        case 'h':
        case 'H':
        case 'n':
        case 'N':
        case 'p':
        case 'P':
        case 'x':
        case 'z':
        case 'F': break;
        default: return false;
        }
    }
    return true;
}

bool refuses_git(std::span<const std::string> args) {
    std::size_t i = 0;
    for (; i < args.size(); ++i) {  // global options
        const std::string_view arg = args[i];
        if (arg == "-c" || starts_with_any(arg, {"--config-env", "--exec-path", "-c"}))
            return true;
        if (arg == "-C" || arg == "--git-dir" || arg == "--work-tree" || arg == "--namespace" ||
            arg == "--super-prefix")
            ++i;
        else if (!arg.starts_with('-'))
            break;
    }
    if (i >= args.size())
        return false;
    const std::string_view sub = args[i];
    const auto rest = args.subspan(i + 1);
    const auto any = [&](std::initializer_list<std::string_view> prefixes) {
        return std::any_of(rest.begin(), rest.end(), [&](const std::string& a) { return starts_with_any(a, prefixes); });
    };
    if (sub == "config") {  // reading is harmless; setting a value may name a program git runs later
        if (any({"--get", "--list", "-l"}))
            return false;
        const auto operands = std::count_if(rest.begin(), rest.end(), [](const std::string& a) { return !a.starts_with('-'); });
        const bool plain_options = std::all_of(rest.begin(), rest.end(), [](const std::string& a) {
            return !a.starts_with('-') || a == "--global" || a == "--local" || a == "--system" || a == "--show-origin";
        });
        return !(operands == 1 && plain_options);
    }
    if (sub == "filter-branch" || sub == "difftool" || sub == "mergetool" || sub == "daemon")
        return true;
    if (sub == "bisect" || sub == "submodule")
        return any({"run", "foreach"});
    if (sub == "rebase" && any({"-x", "--exec"}))
        return true;
    if (sub == "grep" && (any({"--open-files-in-pager", "-O"})))
        return true;
    if (sub == "clone" && any({"-u"}))
        return true;
    return any({"--upload-pack", "--receive-pack", "--exec", "--output", "--ext-diff", "--textconv", "--extcmd"});
}

bool any_word(std::span<const std::string> args, auto predicate) {
    return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return predicate(std::string_view(a)); });
}

// Other programs whose options run a command given as text.
bool refuses_by_option(std::string_view name, std::span<const std::string> args) {
    if (name == "printf")
        return any_word(args, [](std::string_view a) { return a.starts_with("-v"); });
    if (name == "test" || name == "[")
        return any_word(args, [](std::string_view a) { return a == "-v" || a == "-R"; });
    if (name == "[[")
        return any_word(args, [](std::string_view a) {
            return a == "-eq" || a == "-ne" || a == "-lt" || a == "-le" || a == "-gt" || a == "-ge" || a == "-v" ||
                   a == "-R";
        });
    if (one_of(name, awk_names))
        return any_word(args, [](std::string_view a) { return one_of(a, stdin_names) || a.starts_with("-f/dev/"); }) ||
               any_word(args, [](std::string_view a) {
            return a.find("system") != std::string_view::npos || a.find('|') != std::string_view::npos ||
                   a.find('>') != std::string_view::npos || a.find("@load") != std::string_view::npos ||
                   a == "-l" || a.starts_with("--load") || a == "-E" || a.starts_with("--exec");
        });
    if (name == "sed") {
        bool from_file = false;
        const auto scripts = sed_scripts(args, from_file);
        return std::any_of(scripts.begin(), scripts.end(), [](std::string_view s) { return !sed_script_harmless(s); });
    }
    if (name == "find")
        return any_word(args, [](std::string_view a) { return one_of(a, find_exec_flags); });
    if (name == "git")
        return refuses_git(args);
    if (name == "tar")
        return any_word(args, [](std::string_view a) {
            return starts_with_any(a, {"--to-command", "--use-compress-program", "--checkpoint-action", "--info-script",
                                       "--new-volume-script", "--rmt-command", "--rsh-command", "-I"}) ||
                   (short_cluster(a) && a.find_first_of("IF") != std::string_view::npos);
        });
    if (name == "zip")
        return any_word(args, [](std::string_view a) { return a == "-TT" || a.starts_with("--unzip-command"); });
    if (name == "rsync")
        return any_word(args, [](std::string_view a) {
            return a.starts_with("--rsh") || a.starts_with("--rsync-path") || cluster_has(a, "e");
        });
    if (name == "ssh" || name == "scp" || name == "sftp")
        return any_word(args, [](std::string_view a) {
            const std::string upper = upper_ascii(a);
            return upper.find("COMMAND") != std::string::npos || a == "-F" || a.starts_with("-F") ||
                   ((a == "-S" || a.starts_with("-S")) && a.size() <= 2);
        });
    if (name == "sort")
        return any_word(args, [](std::string_view a) { return a.starts_with("--compress-program"); });
    if (name == "wget")
        return any_word(args, [](std::string_view a) { return a.starts_with("--execute") || cluster_has(a, "e"); });
    if (name == "man")
        return any_word(args, [](std::string_view a) {
            return a.starts_with("-P") || a.starts_with("--pager") || a.starts_with("-H") || a.starts_with("--html");
        });
    if (name == "less" || name == "more")
        return any_word(args, [](std::string_view a) { return a.starts_with('+') || a.starts_with("--lesskey"); });
    if (name == "vi" || name == "vim" || name == "nvim" || name == "view" || name == "ex" || name == "vimdiff")
        return any_word(args, [](std::string_view a) {
            return a.starts_with('+') || a == "-c" || a == "--cmd" || a == "-S" || a == "-u";
        });
    if (name == "emacs")
        return any_word(args, [](std::string_view a) {
            return starts_with_any(a, {"--eval", "-l", "--load", "-f", "--funcall", "--script", "-x", "--batch"});
        });
    if (name == "make" || name == "gmake")
        return any_word(args, [](std::string_view a) { return a.starts_with("--eval") || a == "-E" || a.starts_with("SHELL="); });
    if (name == "npx" || name == "npm" || name == "pnpm")
        return any_word(args, [](std::string_view a) { return a == "-c" || a.starts_with("--call"); });
    return false;
}

// Whether an expanded word at `at` of `args` could become an option that runs code.
bool option_sensitive(std::string_view name, std::span<const std::string> args, std::size_t at) {
    static constexpr std::string_view programs[] = {
        "find", "tar",  "rsync", "ssh",  "scp",   "sftp", "sed", "awk",   "gawk", "mawk", "nawk",  "zip",
        "sort", "man",  "less",  "more", "vi",    "vim",  "nvim", "view", "ex",   "vimdiff", "emacs", "make",
        "gmake", "npx", "npm",   "pnpm", "printf", "test", "[",   "[[",   "wget"};
    if (one_of(name, programs) || one_of(name, shell_names) || find_interpreter(name) != nullptr)
        return true;
    if (name != "git")
        return false;
    std::size_t sub = 0;  // the subcommand: first word that is no option (or option value)
    while (sub < args.size() && args[sub].starts_with('-')) {
        if (args[sub] == "-C" || args[sub] == "--git-dir" || args[sub] == "--work-tree" || args[sub] == "--namespace")
            ++sub;
        ++sub;
    }
    if (at <= sub)
        return true;
    static constexpr std::string_view risky[] = {"clone", "fetch", "pull", "push", "ls-remote", "archive", "rebase",
                                                 "grep",  "log",   "diff", "show", "config",    "submodule", "bisect",
                                                 "difftool", "mergetool", "filter-branch", "daemon", "send-email"};
    return one_of(std::string_view(args[sub]), risky);
}

std::optional<ScanError> check_command(const SimpleCommand& command, const std::vector<bool>& expanding,
                                       bool open_ended) {
    const auto& words = command.words;
    std::size_t head = 0;
    while (head < words.size() && is_assignment(words[head])) {
        if (risky_variable(assigned_name(words[head])))
            return ScanError::IndirectExecution;
        ++head;
    }
    if (head == words.size())
        return std::nullopt;
    const std::string& word = words[head];
    if (!assigned_name(word).empty())
        return ScanError::IndirectExecution;  // "NAME+=value" and other assignments bash still makes
    if (one_of(word, reserved_words))
        return ScanError::CompoundCommand;
    if (may_expand(word) && word != "[" && word != "[[")
        return ScanError::IndirectExecution;
    const std::string_view name = base_name(word);
    if (one_of(name, indirect_names))
        return ScanError::IndirectExecution;
    const auto rest = std::span(words).subspan(head + 1);
    if (one_of(name, shell_names) && refuses_shell(name, rest, open_ended))
        return ScanError::IndirectExecution;
    if (const auto* interpreter = find_interpreter(name); interpreter && refuses_interpreter(*interpreter, rest, open_ended))
        return ScanError::IndirectExecution;
    if (refuses_by_option(name, rest))
        return ScanError::IndirectExecution;
    // A word the shell expands (a variable, a glob, braces) may become an option that runs a
    // program, for programs that have such options.
    for (std::size_t i = head + 1; i < words.size() && i < expanding.size(); ++i) {
        if (expanding[i] && option_sensitive(name, rest, i - head - 1))
            return ScanError::IndirectExecution;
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

// `open_ended`: the text is the start of a command that more words will follow (a prefix
// pattern), so a program without its script operand is not yet reading standard input.
std::expected<std::vector<SimpleCommand>, ScanError> scan_checked(std::string_view line, bool open_ended) {
    if (line.size() > max_scan_bytes)
        return std::unexpected(ScanError::Unsupported);
    Scanner scanner(line);
    auto commands = scanner.run();
    if (!commands)
        return commands;
    for (std::size_t i = 0; i < commands->size(); ++i) {
        if (auto failed = check_command((*commands)[i], scanner.expanding_[i], open_ended); failed)
            return std::unexpected(*failed);
    }
    return commands;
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
    auto commands = scan_checked(body, parsed.prefix);
    if (!commands || commands->size() > 1)
        return std::nullopt;
    if (commands->empty() && !trim_blank(body).empty())
        return std::nullopt;  // only separators or a comment: no command to name
    if (commands->size() == 1) {
        if ((*commands)[0].redirects_output)
            return std::nullopt;
        parsed.words = std::move((*commands)[0].words);
    }
    return parsed;
}

}  // namespace



std::expected<std::vector<SimpleCommand>, ScanError> scan(std::string_view line) { return scan_checked(line, false); }

std::expected<std::vector<SimpleCommand>, ScanError> scan_pattern_body(std::string_view body, bool open_ended) {
    return scan_checked(body, open_ended);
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

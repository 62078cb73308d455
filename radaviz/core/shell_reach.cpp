#include "radaviz/core/shell_reach.hpp"

#include "radaviz/core/shell_scanner.hpp"

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <utility>

namespace radaviz::core {
namespace {

using Origin = ReachedCommand::Origin;

constexpr std::string_view substitution_word = "$(...)";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool may_expand(std::string_view word) {
    if (word == "[" || word == "[[" || word == "]" || word == "]]" || word == "{}")
        return false;
    return word.find_first_of("$*?[{}`") != std::string_view::npos;
}

std::string_view base_name(std::string_view word) {
    const auto slash = word.rfind('/');
    return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

template <class List>
bool one_of(std::string_view word, const List& list) {
    return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

constexpr std::string_view reserved_words[] = {"{",    "}",    "!",    "if",   "fi",    "do",     "for",
                                               "then", "else", "elif", "done", "case",  "esac",   "while",
                                               "until", "select", "coproc", "function", "in"};
constexpr std::string_view shell_names[] = {"sh",   "bash", "zsh",  "dash",  "ksh", "mksh", "fish", "csh",
                                            "tcsh", "ash",  "rbash", "yash", "posh"};

bool is_python(std::string_view name) {
    if (!name.starts_with("python"))
        return false;
    name.remove_prefix(6);
    return std::all_of(name.begin(), name.end(), [](char c) { return is_digit(c) || c == '.'; });
}

// The text between an opening bracket at `open` and its matching close, skipping quotes and
// escapes; the position after the close (or the end of the text when it never closes).
std::pair<std::string_view, std::size_t> bracketed(std::string_view text, std::size_t open, char open_char,
                                                   char close_char) {
    int level = 1;
    std::size_t at = open + 1;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '\\') {
            at += 2;
            continue;
        }
        if (c == '\'') {
            const auto close = text.find('\'', at + 1);
            at = close == std::string_view::npos ? text.size() : close + 1;
            continue;
        }
        if (c == '"') {
            ++at;
            while (at < text.size() && text[at] != '"')
                at += text[at] == '\\' ? 2 : 1;
            ++at;
            continue;
        }
        if (c == open_char) {
            ++level;
        } else if (c == close_char && --level == 0) {
            return {text.substr(open + 1, at - open - 1), at + 1};
        }
        ++at;
    }
    return {text.substr(std::min(open + 1, text.size())), text.size()};
}

class Reacher {
public:
    explicit Reacher(std::vector<ReachedCommand>& out) : out_(out) {}

    // Reads `text` as shell code; its commands get `origin` and `parent`.
    void read_code(std::string_view text, Origin origin, std::optional<std::size_t> parent, int depth) {
        run_lexer(text, origin, parent, depth);
    }

    // Looks behind wrappers and into code text of the command at `index`.
    void unwrap(std::size_t index, int depth);

private:
    struct Lexer {
        Reacher& reacher;
        std::string_view text;
        Origin origin;
        std::optional<std::size_t> parent;
        int depth;

        std::size_t pos = 0;
        std::vector<std::string> words;
        std::string word;
        bool word_started = false;
        bool piped_in = false;
        std::size_t pipeline = 0;
        std::optional<std::string> stdin_text;
        enum class Target : std::uint8_t { None, Drop, HereString, HereDoc, HereDocStripTabs };
        Target target = Target::None;
        struct PendingDoc {
            std::string delimiter;
            bool quoted;
            bool strip_tabs;
            std::size_t command;  // index in `commands` of this lexer
        };
        std::vector<PendingDoc> docs;
        std::vector<std::size_t> commands;  // indexes into the output, in order
        bool word_quoted = false;

        char peek(std::size_t ahead = 1) const { return pos + ahead < text.size() ? text[pos + ahead] : '\0'; }

        void substitution(std::size_t open, char open_char, char close_char) {
            auto [inner, after] = bracketed(text, open, open_char, close_char);
            // Substitutions found here are read once the enclosing command is known.
            pending_substitutions.emplace_back(inner);
            word += substitution_word;
            word_started = true;
            pos = after;
        }
        std::vector<std::string> pending_substitutions;

        void backquote() {
            const auto close = text.find('`', pos + 1);
            const std::size_t end = close == std::string_view::npos ? text.size() : close;
            pending_substitutions.emplace_back(text.substr(pos + 1, end - pos - 1));
            word += substitution_word;
            word_started = true;
            pos = std::min(text.size(), end + 1);
        }

        void step() {
            const char c = text[pos];
            switch (c) {
            case ' ':
            case '\t':
            case '\r': finish_word(); ++pos; return;
            case '\n':
                finish_word();
                ++pos;
                end_command(false);
                read_here_documents();
                return;
            case ';':
            case '(':
            case ')':
                finish_word();
                ++pos;
                end_command(false);
                return;
            case '|':
                finish_word();
                if (peek() == '|') {
                    pos += 2;
                    end_command(false);
                } else {
                    pos += peek() == '&' ? 2 : 1;
                    end_command(true);
                }
                return;
            case '&':
                if (peek() == '>') {
                    redirect(peek(2) == '>' ? 3 : 2, Target::Drop);
                    return;
                }
                finish_word();
                pos += peek() == '&' ? 2 : 1;
                end_command(false);
                return;
            case '\'': {
                word_quoted = true;
                const auto close = text.find('\'', pos + 1);
                const std::size_t end = close == std::string_view::npos ? text.size() : close;
                word.append(text.substr(pos + 1, end - pos - 1));
                word_started = true;
                pos = std::min(text.size(), end + 1);
                return;
            }
            case '"': word_quoted = true; double_quote(); return;
            case '\\':
                word_quoted = true;
                if (peek() == '\n') {
                    pos += 2;
                    return;
                }
                if (pos + 1 < text.size())
                    word.push_back(text[pos + 1]);
                word_started = true;
                pos += 2;
                return;
            case '#':
                if (!word_started) {
                    while (pos < text.size() && text[pos] != '\n')
                        ++pos;
                    return;
                }
                break;
            case '$':
                if (peek() == '(') {
                    substitution(pos + 1, '(', ')');
                    return;
                }
                break;
            case '`': backquote(); return;
            case '<':
                if (peek() == '(') {
                    substitution(pos + 1, '(', ')');
                    return;
                }
                if (peek() == '<' && peek(2) == '<') {
                    redirect(3, Target::HereString);
                    return;
                }
                if (peek() == '<') {
                    const bool strip = peek(2) == '-';
                    redirect(strip ? 3 : 2, strip ? Target::HereDocStripTabs : Target::HereDoc);
                    return;
                }
                redirect(peek() == '>' || peek() == '&' ? 2 : 1, Target::Drop);
                return;
            case '>':
                if (peek() == '(') {
                    substitution(pos + 1, '(', ')');
                    return;
                }
                redirect(peek() == '>' || peek() == '|' || peek() == '&' ? 2 : 1, Target::Drop);
                return;
            default: break;
            }
            word.push_back(c);
            word_started = true;
            ++pos;
        }

        void double_quote() {
            word_started = true;
            ++pos;
            while (pos < text.size() && text[pos] != '"') {
                const char c = text[pos];
                if (c == '\\' && pos + 1 < text.size()) {
                    const char next = text[pos + 1];
                    if (next == '"' || next == '$' || next == '`' || next == '\\')
                        word.push_back(next);
                    else if (next != '\n')
                        word.append({c, next});
                    pos += 2;
                    continue;
                }
                if (c == '$' && peek() == '(') {
                    substitution(pos + 1, '(', ')');
                    continue;
                }
                if (c == '`') {
                    backquote();
                    continue;
                }
                word.push_back(c);
                ++pos;
            }
            ++pos;
        }

        void redirect(std::size_t length, Target kind) {
            if (word_started && !word.empty() &&
                std::all_of(word.begin(), word.end(), [](char ch) { return is_digit(ch); })) {
                word.clear();
                word_started = false;
            } else {
                finish_word();
            }
            target = kind;
            pos += length;
        }

        void finish_word() {
            if (!word_started)
                return;
            std::string done = std::move(word);
            word.clear();
            word_started = false;
            const bool quoted = std::exchange(word_quoted, false);
            switch (target) {
            case Target::None: words.push_back(std::move(done)); break;
            case Target::Drop: break;
            case Target::HereString: stdin_text = std::move(done); break;
            case Target::HereDoc:
            case Target::HereDocStripTabs: {
                docs.push_back({std::move(done), quoted, target == Target::HereDocStripTabs, commands.size()});
                break;
            }
            }
            target = Target::None;
        }

        void end_command(bool pipe_follows) {
            target = Target::None;
            const bool has_docs = std::any_of(docs.begin(), docs.end(),
                                              [&](const PendingDoc& d) { return d.command == commands.size(); });
            if (!words.empty() || stdin_text || has_docs || !pending_substitutions.empty()) {
                // Reserved words standing first are syntax, not programs.
                std::size_t head = 0;
                while (head < words.size() && one_of(std::string_view(words[head]), reserved_words))
                    ++head;
                ReachedCommand command;
                command.words.assign(words.begin() + static_cast<std::ptrdiff_t>(head), words.end());
                command.origin = origin;
                command.parent = parent;
                command.pipeline = pipeline;
                command.piped_in = piped_in;
                command.stdin_text = std::move(stdin_text);
                commands.push_back(reacher.add(std::move(command)));
                for (auto& inner : pending_substitutions)
                    substitutions_by_command.emplace_back(commands.back(), std::move(inner));
                pending_substitutions.clear();
            }
            words.clear();
            stdin_text.reset();
            piped_in = pipe_follows;
            if (!pipe_follows)
                pipeline = reacher.next_pipeline();
        }
        std::vector<std::pair<std::size_t, std::string>> substitutions_by_command;

        void read_here_documents() {
            for (const auto& doc : docs) {
                std::string body;
                while (pos < text.size()) {
                    const auto end = text.find('\n', pos);
                    std::string_view line = text.substr(pos, end == std::string_view::npos ? text.npos : end - pos);
                    pos = end == std::string_view::npos ? text.size() : end + 1;
                    std::string_view compared = line;
                    if (doc.strip_tabs)
                        compared.remove_prefix(std::min(compared.find_first_not_of('\t'), compared.size()));
                    if (compared == doc.delimiter)
                        break;
                    body.append(line);
                    body.push_back('\n');
                }
                if (doc.command < commands.size()) {
                    reacher.set_stdin(commands[doc.command], body);
                    if (!doc.quoted)
                        substitutions_by_command.emplace_back(commands[doc.command], "\x01" + body);
                }
            }
            docs.clear();
        }

        // Substitutions run whatever command they sit in: read each with that command as parent.
        void read_substitutions() {
            for (auto& [command, inner] : substitutions_by_command) {
                if (inner.starts_with('\x01'))
                    reacher.read_document_substitutions(std::string_view(inner).substr(1), command, depth + 1);
                else
                    reacher.read_code(inner, Origin::Substitution, command, depth + 1);
            }
        }
    };

public:
    std::size_t add(ReachedCommand command) {
        out_.push_back(std::move(command));
        return out_.size() - 1;
    }
    std::size_t next_pipeline() { return next_pipeline_++; }
    void set_stdin(std::size_t index, std::string text) { out_[index].stdin_text = std::move(text); }

    // The "$(...)" and backquote substitutions of an unquoted here-document body.
    void read_document_substitutions(std::string_view body, std::size_t parent, int depth) {
        for (std::size_t at = 0; at < body.size(); ++at) {
            if (body[at] == '\\') {
                ++at;
            } else if (body[at] == '$' && at + 1 < body.size() && body[at + 1] == '(') {
                auto [inner, after] = bracketed(body, at + 1, '(', ')');
                read_code(inner, Origin::Substitution, parent, depth);
                at = after - 1;
            } else if (body[at] == '`') {
                const auto close = body.find('`', at + 1);
                const std::size_t end = close == std::string_view::npos ? body.size() : close;
                read_code(body.substr(at + 1, end - at - 1), Origin::Substitution, parent, depth);
                at = end;
            }
        }
    }

    void run_lexer(std::string_view text, Origin origin, std::optional<std::size_t> parent, int depth);

private:
    void add_wrapped(std::size_t index, std::vector<std::string> words, int depth, bool more_arguments = false) {
        if (words.empty())
            return;
        if (more_arguments)
            words.emplace_back("$@");
        ReachedCommand child;
        child.words = std::move(words);
        child.origin = Origin::Wrapped;
        child.parent = index;
        child.pipeline = out_[index].pipeline;
        child.piped_in = out_[index].piped_in || more_arguments;
        child.stdin_text = out_[index].stdin_text;
        const std::size_t added = add(std::move(child));
        unwrap(added, depth + 1);
    }

    std::vector<ReachedCommand>& out_;
    std::size_t next_pipeline_ = 1;
};

void Reacher::run_lexer(std::string_view text, Origin origin, std::optional<std::size_t> parent, int depth) {
    if (depth > max_reach_depth || text.size() > max_scan_bytes)
        return;
    Lexer lexer{*this, text, origin, parent, depth};
    lexer.pipeline = next_pipeline();
    while (lexer.pos < text.size())
        lexer.step();
    lexer.finish_word();
    lexer.end_command(false);
    lexer.read_substitutions();
    for (std::size_t index : lexer.commands)
        unwrap(index, depth);
}

// Skips leading options of a wrapper; `with_value` options take the next word as their value.
std::size_t skip_options(std::span<const std::string> args, std::initializer_list<std::string_view> with_value) {
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string_view arg = args[i];
        if (arg == "--")
            return i + 1;
        if (arg.size() < 2 || arg[0] != '-')
            return i;
        ++i;
        if (one_of(arg, with_value))
            ++i;
    }
    return i;
}

std::string join(std::span<const std::string> words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty())
            out.push_back(' ');
        out += w;
    }
    return out;
}

void Reacher::unwrap(std::size_t index, int depth) {
    if (depth > max_reach_depth)
        return;
    const std::vector<std::string> all = out_[index].normalized_words();
    if (all.empty())
        return;
    const std::string name = all.front();
    const std::span<const std::string> args = std::span(all).subspan(1);
    const auto after = [&](std::size_t skip) {
        return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(std::min(skip, args.size())),
                                        args.end());
    };
    const auto code = [&](std::string_view text) { run_lexer(text, Origin::CodeText, index, depth + 1); };

    if (one_of(std::string_view(name), shell_names)) {
        std::size_t i = 0;
        bool inline_code = false;
        for (; i < args.size(); ++i) {
            const std::string_view arg = args[i];
            if (arg == "-o" || arg == "+o" || arg == "-O" || arg == "+O" || arg == "--rcfile" || arg == "--init-file") {
                ++i;
                continue;
            }
            if (arg == "--")
                continue;
            if (!arg.starts_with('-') && !arg.starts_with('+'))
                break;
            if (!arg.starts_with("--") && arg.find('c') != std::string_view::npos)
                inline_code = true;
        }
        if (inline_code && i < args.size()) {
            code(args[i]);
        } else if (i >= args.size()) {
            if (out_[index].stdin_text)
                code(*out_[index].stdin_text);
            // An echo or printf piped into the shell hands it its arguments as code.
            if (out_[index].piped_in && index > 0 && out_[index - 1].pipeline == out_[index].pipeline) {
                const auto feeder = out_[index - 1].normalized_words();
                if (!feeder.empty() && (feeder.front() == "echo" || feeder.front() == "printf"))
                    code(join(std::span(feeder).subspan(1)));
            }
        }
        return;
    }
    if (name == "eval") {
        code(join(args));
        return;
    }
    if ((name == "source" || name == ".") && out_[index].stdin_text) {
        code(*out_[index].stdin_text);
        return;
    }
    if (name == "env") {
        std::size_t i = 0;
        while (i < args.size()) {
            const std::string_view arg = args[i];
            if (arg == "-S" || arg == "--split-string") {
                if (i + 1 < args.size())
                    code(args[i + 1]);
                return;
            }
            if (arg.starts_with("--split-string=")) {
                code(arg.substr(15));
                return;
            }
            if (arg.starts_with("-S") && arg.size() > 2) {
                code(arg.substr(2));
                return;
            }
            if (arg == "-u" || arg == "--unset" || arg == "-C" || arg == "--chdir" || arg == "-P")
                i += 2;
            else if (arg.starts_with('-') || is_assignment(arg))
                ++i;
            else
                break;
        }
        add_wrapped(index, after(i), depth);
        return;
    }
    if (name == "sudo" || name == "doas") {
        add_wrapped(index,
                    after(skip_options(args, {"-u", "-g", "-C", "-D", "-h", "-p", "-r", "-t", "-T", "-U",
                                              "--user", "--group", "--chdir", "--prompt", "--role", "--type"})),
                    depth);
        return;
    }
    if (name == "su" || name == "runuser" || name == "flock" || name == "script" || name == "sg") {
        for (std::size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == "-c" || args[i] == "--command")
                code(args[i + 1]);
        }
        if (name == "flock" || name == "sg") {
            const std::size_t i = skip_options(args, {"-w", "--timeout", "-E", "--conflict-exit-code"});
            if (i + 1 < args.size()) {
                if (name == "sg")
                    code(join(std::span(args).subspan(i + 1)));
                else
                    add_wrapped(index, after(i + 1), depth);
            }
        } else if (name == "runuser") {
            add_wrapped(index, after(skip_options(args, {"-u", "-g", "-G", "--user", "--group"})), depth);
        }
        return;
    }
    if (name == "nice" || name == "nohup" || name == "setsid" || name == "command" || name == "builtin" ||
        name == "exec" || name == "stdbuf" || name == "ionice" || name == "unshare" || name == "nsenter" ||
        name == "fakeroot" || name == "unbuffer" || name == "rlwrap" || name == "catchsegv" || name == "torsocks" ||
        name == "proxychains" || name == "proxychains4" || name == "dbus-run-session" || name == "xvfb-run" ||
        name == "firejail" || name == "pkexec" || name == "systemd-run" || name == "numactl" || name == "prlimit" ||
        name == "strace" || name == "ltrace" || name == "valgrind" || name == "time" || name == "ssh-agent" ||
        name == "busybox" || name == "toybox" || name == "sem") {
        add_wrapped(index,
                    after(skip_options(args, {"-n", "-a", "-i", "-o", "-e", "-c", "-t", "-f", "-p", "-s", "-u", "-E",
                                              "-S", "-P", "-b", "-g", "--user", "--adjustment", "--output"})),
                    depth);
        return;
    }
    if (name == "timeout" || name == "chroot" || name == "setarch" || name == "faketime" || name == "chrt" ||
        name == "taskset") {
        const std::size_t i = skip_options(args, {"-s", "-k", "--signal", "--kill-after", "-c", "-p"});
        add_wrapped(index, after(i + 1), depth);  // past the duration, folder, architecture, time or mask
        return;
    }
    if (name == "watch") {
        const std::size_t i = skip_options(args, {"-n", "--interval", "-d", "-q", "--equexit"});
        if (std::find(args.begin(), args.end(), "-x") != args.end())
            add_wrapped(index, after(i), depth);
        else
            code(join(std::span(args).subspan(std::min(i, args.size()))));
        return;
    }
    if (name == "xargs" || name == "parallel") {
        std::vector<std::string> rest = after(skip_options(
            args, {"-I", "-L", "-n", "-P", "-s", "-d", "-E", "-a", "-j", "--arg-file", "--delimiter", "--max-args",
                   "--max-procs", "--jobs", "--replace"}));
        const auto marker = std::find(rest.begin(), rest.end(), ":::");
        rest.erase(marker, rest.end());
        add_wrapped(index, std::move(rest), depth, true);
        return;
    }
    if (name == "find") {
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string_view arg = args[i];
            if (arg != "-exec" && arg != "-execdir" && arg != "-ok" && arg != "-okdir")
                continue;
            std::vector<std::string> inner;
            for (++i; i < args.size() && args[i] != ";" && args[i] != "+"; ++i)
                inner.push_back(args[i]);
            add_wrapped(index, std::move(inner), depth, true);
        }
        return;
    }
}

// Options that take a value before the subcommand, per multi-command tool.
std::span<const std::string_view> global_options_with_value(std::string_view name) {
    if (name == "git") {
        static constexpr std::string_view options_1[] = {"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--super-prefix", "--config-env"};
        return options_1;
    }
    if (name == "docker" || name == "podman") {
        static constexpr std::string_view options_2[] = {"-H", "--host", "-c", "--context", "--config", "-l", "--log-level", "--connection", "--url"};
        return options_2;
    }
    if (name == "kubectl" || name == "oc") {
        static constexpr std::string_view options_3[] = {"-n", "--namespace", "--context", "--cluster", "--kubeconfig", "-s", "--server", "--user",
                "--token", "--as", "--as-group", "-v"};
        return options_3;
    }
    if (name == "npm" || name == "pnpm" || name == "yarn") {
        static constexpr std::string_view options_4[] = {"--prefix", "-C", "--dir", "-w", "--workspace", "--filter", "-F", "--cwd"};
        return options_4;
    }
    if (name == "cargo") {
        static constexpr std::string_view options_5[] = {"-C", "-Z", "--config", "--color"};
        return options_5;
    }
    if (name == "systemctl" || name == "journalctl") {
        static constexpr std::string_view options_6[] = {"-H", "--host", "-M", "--machine"};
        return options_6;
    }
    if (name == "apt" || name == "apt-get") {
        static constexpr std::string_view options_7[] = {"-o", "-c", "-t"};
        return options_7;
    }
    if (name == "make" || name == "gmake") {
        static constexpr std::string_view options_8[] = {"-C", "-f", "-I", "-o", "-W"};
        return options_8;
    }
    if (name == "go") {
        static constexpr std::string_view options_9[] = {"-C"};
        return options_9;
    }
    return {};
}

// Long spellings folded onto the short option a deny pattern most likely names.
std::string fold_option(std::string_view name, std::string_view option) {
    if (name == "rm" || name == "cp") {
        if (option == "--recursive" || option == "-R")
            return "-r";
        if (option == "--force")
            return "-f";
    }
    if ((name == "chmod" || name == "chown" || name == "chgrp") && option == "--recursive")
        return "-R";
    if (name == "git" && option == "--force")
        return "-f";
    return std::string(option);
}

struct ParsedDeny {
    bool prefix = false;
    std::vector<std::string> words;
};

std::optional<ParsedDeny> parse_deny(std::string_view pattern) {
    while (!pattern.empty() && (is_blank(pattern.front()) || pattern.front() == '\n'))
        pattern.remove_prefix(1);
    while (!pattern.empty() && (is_blank(pattern.back()) || pattern.back() == '\n'))
        pattern.remove_suffix(1);
    ParsedDeny parsed;
    std::string_view body = pattern;
    if (pattern == "*" || (pattern.size() >= 2 && pattern.back() == '*' && is_blank(pattern[pattern.size() - 2]))) {
        parsed.prefix = true;
        body = pattern.substr(0, pattern.size() - 1);
    }
    auto commands = scan_pattern_body(body, parsed.prefix);
    if (!commands || commands->size() > 1 || (commands->size() == 1 && (*commands)[0].redirects_output))
        return std::nullopt;
    if (commands->empty()) {
        if (!parsed.prefix || body.find_first_not_of(" \t\r\n") != std::string_view::npos)
            return std::nullopt;
        return parsed;
    }
    parsed.words = (*commands)[0].words;
    return parsed;
}

}  // namespace

std::vector<std::string> ReachedCommand::normalized_words() const {
    std::size_t head = 0;
    while (head < words.size() && is_assignment(words[head]))
        ++head;
    std::vector<std::string> out(words.begin() + static_cast<std::ptrdiff_t>(head), words.end());
    if (!out.empty())
        out.front() = std::string(base_name(out.front()));
    return out;
}

std::string ReachedCommand::name() const {
    auto normalized = normalized_words();
    return normalized.empty() ? std::string() : std::move(normalized.front());
}

std::vector<ReachedCommand> reachable_commands(std::string_view line) {
    std::vector<ReachedCommand> out;
    Reacher reacher(out);
    reacher.run_lexer(line, Origin::Line, std::nullopt, 0);
    return out;
}

NormalizedArgv normalize_argv(std::span<const std::string> words) {
    NormalizedArgv argv;
    std::size_t head = 0;
    while (head < words.size() && is_assignment(words[head]))
        ++head;
    if (head >= words.size())
        return argv;
    argv.name = std::string(base_name(words[head]));
    const auto global = global_options_with_value(argv.name);
    bool options_end = false;
    for (std::size_t i = head + 1; i < words.size(); ++i) {
        const std::string_view word = words[i];
        if (may_expand(word))
            argv.open = true;
        if (options_end || word.size() < 2 || word[0] != '-' ||
            std::all_of(word.begin() + 1, word.end(), [](char c) { return is_digit(c); })) {
            if (argv.operands.empty() && argv.name == "cargo" && word.starts_with('+'))
                continue;  // toolchain
            argv.operands.emplace_back(word);
            continue;
        }
        if (word == "--") {
            options_end = true;
            continue;
        }
        if (argv.operands.empty() && !global.empty()) {
            if (one_of(word, global))
                ++i;  // the option's value
            continue;  // global options of a multi-command tool say nothing about the subcommand
        }
        if (word.starts_with("--")) {
            const auto equals = word.find('=');
            argv.options.push_back(fold_option(argv.name, word.substr(0, equals)));
            continue;
        }
        for (char letter : word.substr(1))
            argv.options.push_back(fold_option(argv.name, std::string{'-', letter}));
    }
    std::sort(argv.options.begin(), argv.options.end());
    argv.options.erase(std::unique(argv.options.begin(), argv.options.end()), argv.options.end());
    return argv;
}

bool normalized_pattern_denies(std::string_view pattern, std::span<const std::string> words) {
    const auto parsed = parse_deny(pattern);
    if (!parsed)
        return false;
    if (parsed->words.empty())
        return parsed->prefix;
    const NormalizedArgv want = normalize_argv(parsed->words);
    const NormalizedArgv have = normalize_argv(words);
    if (want.name.empty() || want.name != have.name)
        return false;
    const bool options_present = std::includes(have.options.begin(), have.options.end(), want.options.begin(),
                                               want.options.end());
    if (!options_present && !have.open)
        return false;
    std::size_t i = 0;
    for (; i < want.operands.size(); ++i) {
        if (i >= have.operands.size())
            return have.open;
        if (may_expand(have.operands[i]))
            return true;  // could be the pattern's operand and any that follow
        if (have.operands[i] != want.operands[i])
            return false;
    }
    if (parsed->prefix || have.open)
        return true;
    return have.operands.size() == want.operands.size() && have.options == want.options;
}

bool runs_code_text(std::string_view name) {
    static constexpr std::string_view others[] = {"eval",   "source", ".",     "perl",   "ruby", "node", "nodejs",
                                                  "bun",    "deno",   "php",   "lua",    "luajit", "Rscript",
                                                  "julia",  "pwsh",   "powershell", "osascript", "tclsh", "ts-node"};
    return one_of(name, shell_names) || one_of(name, others) || is_python(name);
}

bool is_downloader(std::string_view name) {
    static constexpr std::string_view names[] = {"curl", "wget", "fetch", "lwp-request", "aria2c", "http", "https",
                                                 "xh",   "curlie", "GET", "nc", "ncat", "netcat", "socat"};
    return one_of(name, names);
}

}  // namespace radaviz::core

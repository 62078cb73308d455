#include "radaviz/core/shell_scanner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace radaviz::core {
namespace {

using Words = std::vector<std::string>;

struct ScanCase {
    const char* name;
    std::string line;
    std::vector<Words> commands;           // expected words per command (when it scans)
    std::vector<bool> redirects;           // expected redirects_output per command (empty: all clear)
    std::optional<ScanError> error;        // set: the scan must fail with it
};

const ScanCase scan_cases[] = {
    {"AndList", "git status && npm test", {{"git", "status"}, {"npm", "test"}}, {}, {}},
    {"AllSeparators", "a; b | c || d & e |& f\ng", {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}, {"f"}, {"g"}}, {}, {}},
    {"QuotesJoinWords", "echo 'a b' \"c d\"x", {{"echo", "a b", "c dx"}}, {}, {}},
    {"EmptyQuotedWord", "printf \"\"", {{"printf", ""}}, {}, {}},
    {"EscapedBlank", "echo a\\ b", {{"echo", "a b"}}, {}, {}},
    {"LineContinuation", "echo a\\\nb", {{"echo", "ab"}}, {}, {}},
    {"DoubleQuoteEscapes", R"(echo "\$HOME \"q\" \n")", {{"echo", R"($HOME "q" \n)"}}, {}, {}},
    {"QuotedSeparatorsStayInWord", "echo 'a; rm -rf /' \"b && c\"", {{"echo", "a; rm -rf /", "b && c"}}, {}, {}},
    {"Comment", "ls # list files", {{"ls"}}, {}, {}},
    {"HashInsideWord", "a#b", {{"a#b"}}, {}, {}},
    {"EmptyCommandsDropped", ";; ls ;;", {{"ls"}}, {}, {}},
    {"RedirectToFile", "echo hi > out.txt", {{"echo", "hi"}}, {true}, {}},
    {"DuplicateAndDevNull", "cmd 2>&1 > /dev/null", {{"cmd"}}, {false}, {}},
    {"StderrToFile", "cmd 2> err.log", {{"cmd"}}, {true}, {}},
    {"InputRedirect", "cmd < in.txt", {{"cmd"}}, {false}, {}},
    {"HereString", "cat <<< word", {{"cat"}}, {false}, {}},
    {"GluedRedirectKeepsWord", "a>b", {{"a"}}, {true}, {}},
    {"AmpersandRedirect", "cmd &>> log", {{"cmd"}}, {true}, {}},
    {"ClobberRedirect", "cmd >| f", {{"cmd"}}, {true}, {}},
    {"DuplicateToFile", "cmd >&file", {{"cmd"}}, {true}, {}},
    {"AssignmentsOnly", "X=1", {{"X=1"}}, {}, {}},
    {"AssignmentPrefix", "FOO=1 BAR=2 make", {{"FOO=1", "BAR=2", "make"}}, {}, {}},
    {"TestBracket", "[ -f x ]", {{"[", "-f", "x", "]"}}, {}, {}},
    {"ScriptArgumentsPass", "bash script.sh && python3 app.py && find . -name x", {{"bash", "script.sh"}, {"python3", "app.py"}, {"find", ".", "-name", "x"}}, {}, {}},
    {"VariableArgumentStays", "rm -rf $TARGET", {{"rm", "-rf", "$TARGET"}}, {}, {}},

    {"CommandSubstitution", "echo $(whoami)", {}, {}, ScanError::CommandSubstitution},
    {"Backquote", "echo `id`", {}, {}, ScanError::CommandSubstitution},
    {"SubstitutionInDoubleQuotes", "echo \"$(id)\"", {}, {}, ScanError::CommandSubstitution},
    {"RmWithSubstitution", "rm -rf $(ls /)", {}, {}, ScanError::CommandSubstitution},
    {"ProcessSubstitution", "diff <(ls a) <(ls b)", {}, {}, ScanError::ProcessSubstitution},
    {"OutputProcessSubstitution", "tee >(sh)", {}, {}, ScanError::ProcessSubstitution},
    {"HereDocument", "cat <<EOF", {}, {}, ScanError::HereDocument},
    {"Subshell", "(cd x)", {}, {}, ScanError::CompoundCommand},
    {"IfCompound", "if true; then ls; fi", {}, {}, ScanError::CompoundCommand},
    {"BraceGroup", "{ ls; }", {}, {}, ScanError::CompoundCommand},
    {"Sudo", "sudo ls", {}, {}, ScanError::IndirectExecution},
    {"SudoWithPath", "/usr/bin/sudo ls", {}, {}, ScanError::IndirectExecution},
    {"SudoAfterAssignment", "X=1 sudo ls", {}, {}, ScanError::IndirectExecution},
    {"Xargs", "xargs rm", {}, {}, ScanError::IndirectExecution},
    {"BashDashC", "bash -c ls", {}, {}, ScanError::IndirectExecution},
    {"ShellCombinedFlags", "sh -ec 'rm x'", {}, {}, ScanError::IndirectExecution},
    {"PythonInline", "python3.12 -c 1", {}, {}, ScanError::IndirectExecution},
    {"NodeEval", "node -e 1", {}, {}, ScanError::IndirectExecution},
    {"FindExec", "find . -exec rm {} ;", {}, {}, ScanError::IndirectExecution},
    {"VariableCommand", "$CMD arg", {}, {}, ScanError::IndirectExecution},
    {"GlobCommand", "./*.sh", {}, {}, ScanError::IndirectExecution},
    {"SecondCommandIndirect", "ls && eval x", {}, {}, ScanError::IndirectExecution},
    {"QuotedSudo", "'sudo' ls", {}, {}, ScanError::IndirectExecution},
    {"EscapedSudo", "s\\udo ls", {}, {}, ScanError::IndirectExecution},
    {"EnvWrapper", "/usr/bin/env bash -c x", {}, {}, ScanError::IndirectExecution},
    {"ArithmeticExpansion", "echo $((1+2))", {}, {}, ScanError::CommandSubstitution},
    {"QuotedParenthesesAreText", "echo '(x)' \\(y\\)", {{"echo", "(x)", "(y)"}}, {}, {}},
    {"UnclosedSingle", "echo 'a", {}, {}, ScanError::Unterminated},
    {"UnclosedDouble", "echo \"a", {}, {}, ScanError::Unterminated},
    {"TrailingBackslash", "echo a\\", {}, {}, ScanError::Unterminated},
    {"TrailingDoubleQuote", "echo \"", {}, {}, ScanError::Unterminated},
    {"TwoRedirects", "echo > > x", {}, {}, ScanError::Unsupported},
    {"RedirectWithoutTarget", "echo >", {}, {}, ScanError::Unsupported},
    {"RedirectBeforeSeparator", "echo > ; ls", {}, {}, ScanError::Unsupported},
    {"TooLong", std::string(max_scan_bytes + 1, 'a'), {}, {}, ScanError::Unsupported},
    // Parameter expansions that name a value pass; those that evaluate code refuse.
    {"PlainExpansions", "echo ${HOME} ${x:-a} ${#x} ${x%/} ${x/a/b} ${1}", {{"echo", "${HOME}", "${x:-a}", "${#x}", "${x%/}", "${x/a/b}", "${1}"}}, {}, {}},
    {"SubscriptExpansion", "echo ${a[0]}", {}, {}, ScanError::Unsupported},
    {"IndirectExpansion", "echo ${!x}", {}, {}, ScanError::Unsupported},
    {"TransformExpansion", "echo \"${x@P}\"", {}, {}, ScanError::Unsupported},
    {"SubstringExpansion", "echo ${x:1}", {}, {}, ScanError::Unsupported},
    {"OldArithmetic", "echo $[1]", {}, {}, ScanError::Unsupported},
    {"AnsiCQuoteDecoded", "echo $'a\\tb\\x41\\101\\''", {{"echo", "a\tbAA'"}}, {}, {}},
    {"AnsiCUnicodeRefused", "echo $'\\u0041'", {}, {}, ScanError::Unsupported},
    {"RiskyAssignment", "PATH=. ls", {}, {}, ScanError::IndirectExecution},
    {"AppendAssignment", "x+=1", {}, {}, ScanError::IndirectExecution},
    {"PlainAssignment", "LANG=C NODE_ENV=test GIT_AUTHOR_NAME=x ls", {{"LANG=C", "NODE_ENV=test", "GIT_AUTHOR_NAME=x", "ls"}}, {}, {}},
    {"ShellReadsStandardInput", "bash", {}, {}, ScanError::IndirectExecution},
    {"PythonModuleRuns", "python3 -m pytest", {{"python3", "-m", "pytest"}}, {}, {}},
    {"SedScriptPasses", "sed -n -e 's/a/b/gp' -e '/x/d' f", {{"sed", "-n", "-e", "s/a/b/gp", "-e", "/x/d", "f"}}, {}, {}},
    {"SedWriteFlag", "sed 's/a/b/w out' f", {}, {}, ScanError::IndirectExecution},
    {"GitConfigRead", "git config user.name", {{"git", "config", "user.name"}}, {}, {}},
    {"GitConfigWrite", "git config core.pager x", {}, {}, ScanError::IndirectExecution},
    {"GlobIntoFind", "find * -name x", {}, {}, ScanError::IndirectExecution},
    {"GlobIntoLs", "ls *.txt", {{"ls", "*.txt"}}, {}, {}},
    {"QuotedGlobIntoFind", "find . -name '*.x'", {{"find", ".", "-name", "*.x"}}, {}, {}},
};

class ScanTest : public testing::TestWithParam<ScanCase> {};

TEST_P(ScanTest, SplitsOrRefuses) {
    const auto& c = GetParam();
    auto got = scan(c.line);
    if (c.error) {
        ASSERT_FALSE(got.has_value()) << "scanned into " << got->size() << " commands";
        EXPECT_EQ(to_string(got.error()), to_string(*c.error));
        return;
    }
    ASSERT_TRUE(got.has_value()) << to_string(got.error());
    ASSERT_EQ(got->size(), c.commands.size());
    for (std::size_t i = 0; i < c.commands.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ((*got)[i].words, c.commands[i]);
        const bool want_redirect = i < c.redirects.size() && c.redirects[i];
        EXPECT_EQ((*got)[i].redirects_output, want_redirect);
    }
}

INSTANTIATE_TEST_SUITE_P(All, ScanTest, testing::ValuesIn(scan_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScanTest, InputAtTheLimitIsScanned) {
    EXPECT_TRUE(scan(std::string(max_scan_bytes, 'a')).has_value());
}

TEST(SimpleCommandTest, NormalizedWordsDropAssignmentsAndDirectories) {
    auto commands = scan("LANG=C /usr/bin/git log");
    ASSERT_TRUE(commands.has_value());
    EXPECT_EQ((*commands)[0].normalized_words(), (Words{"git", "log"}));
    EXPECT_EQ(scan("X=1")->front().normalized_words(), Words{});
}

TEST(SimpleCommandTest, TextQuotesWhatTheShellWouldSplit) {
    EXPECT_EQ(quote_word("a-b_c.d/e=f:g,h%j+k"), "a-b_c.d/e=f:g,h%j+k");
    EXPECT_EQ(quote_word("a b"), "'a b'");
    EXPECT_EQ(quote_word("it's"), "'it'\\''s'");
    EXPECT_EQ(quote_word(""), "''");
    EXPECT_EQ(quote_word("$HOME"), "'$HOME'");
    // The text of a scanned command scans back to the same words.
    auto commands = scan("echo 'a b' \"it's\" '' x");
    ASSERT_TRUE(commands.has_value());
    auto again = scan((*commands)[0].text());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)[0].words, (*commands)[0].words);
}

TEST(SimpleCommandTest, AssignmentNeedsAName) {
    EXPECT_TRUE(is_assignment("A_1=x"));
    EXPECT_TRUE(is_assignment("_=x"));
    EXPECT_FALSE(is_assignment("=x"));
    EXPECT_FALSE(is_assignment("1A=x"));
    EXPECT_FALSE(is_assignment("a-b=x"));
    EXPECT_FALSE(is_assignment("ab"));
}

struct PatternCase {
    const char* pattern;
    Words words;
    bool allows;
    bool denies;
};

TEST(CommandPatternTest, AllowAndDenyFollowTheirOwnRules) {
    const PatternCase cases[] = {
        {"git *", {"git"}, true, true},
        {"git *", {"git", "push"}, true, true},
        {"git", {"git"}, true, true},
        {"git", {"git", "push"}, false, false},
        {"git*", {"git"}, false, false},
        {"git*", {"git", "push"}, false, false},
        {"*", {"anything", "at", "all"}, true, true},
        {"a; b *", {"a"}, false, false},
        {"echo > f *", {"echo"}, false, false},
        {"sudo *", {"sudo", "ls"}, false, false},
        {"bash -c *", {"bash", "-c", "x"}, false, false},
        {"rm -rf *", {"rm", "-rf", "x"}, true, true},
        {"rm -rf *", {"rm", "$FLAGS", "x"}, false, true},
        {"rm -rf *", {"rm", "-r", "x"}, false, false},
        {"git push", {"git", "push"}, true, true},
        {"git push", {"git", "$X"}, false, true},
        {"git push", {"git", "push", "origin"}, false, false},
        {"  npm test  ", {"npm", "test"}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "pattern '" << c.pattern << "' words " << testing::PrintToString(c.words));
        EXPECT_EQ(pattern_matches(c.pattern, c.words), c.allows);
        EXPECT_EQ(pattern_denies(c.pattern, c.words), c.denies);
    }
}

}  // namespace
}  // namespace radaviz::core

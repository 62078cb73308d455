#include "workspace/clone.hpp"

#include "workspace_fixture.hpp"

#include <gmock/gmock.h>

#include <sys/stat.h>

namespace rudevezivi::workspace {
namespace {

using ::testing::HasSubstr;
using testing::WorkspaceTest;

TEST(CloneTest, RepositoryNames) {
    for (auto address : {" https://github.com/user/repo ", "https://github.com/user/repo.git",
                         "https://github.com/user/repo.git.git"})
        EXPECT_EQ(extract_repo_name(address), "repo");
    EXPECT_EQ(extract_repo_name("git@github.com:repo.git"), "git@github.com:repo");
    EXPECT_EQ(extract_repo_name("https://github.com/user/"), "");
}

// A stand-in git on PATH that fails every clone with the given message.
class FakeGitTest : public WorkspaceTest {
protected:
    void install_git(const std::string& clone_error) {
        const auto bin = home_.path() / "bin";
        write(bin / "git", "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'git version 2.0'; exit 0; fi\n"
                           "/bin/mkdir -p \"$5\"\necho 'Cloning into x...' >&2\necho '" +
                               clone_error + "' >&2\nexit 128\n");
        ::chmod((bin / "git").c_str(), 0755);
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", bin.c_str(), 1);
    }
    ~FakeGitTest() override { ::setenv("PATH", old_path_.c_str(), 1); }
    std::string old_path_;
};

TEST_F(FakeGitTest, FailedCloneMapsMessageAndLeavesNoFolder) {
    const std::pair<const char*, const char*> cases[] = {
        {"remote: Repository not found.", "The repository does not exist or access is denied"},
        {"fatal: Authentication failed for x", "Authentication failed. Please check your Git credentials."},
        {"fatal: unable to access: weird", "Clone failed: Cloning into x...\nfatal: unable to access: weird"},
    };
    for (auto [git_says, want] : cases) {
        SCOPED_TRACE(git_says);
        install_git(git_says);
        std::vector<std::string> progress;
        auto result = clone_repository("https://github.com/u/repo", workspace_.string(),
                                       [&](std::string line) { progress.push_back(std::move(line)); });
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), want);
        EXPECT_EQ(progress.size(), 2u);
        EXPECT_FALSE(fs::exists(workspace_ / "repo"));
        ::setenv("PATH", old_path_.c_str(), 1);
    }
}

TEST_F(FakeGitTest, RefusesBeforeRunningGit) {
    install_git("unused");
    EXPECT_THAT(clone_repository("http://github.com/u/r", workspace_.string(), nullptr).error(),
                HasSubstr("Invalid GitHub URL. Only https://github.com/ or git@github.com: formats are supported."));
    EXPECT_THAT(clone_repository("  ", workspace_.string(), nullptr).error(), HasSubstr("cannot be empty"));
    fs::create_directories(workspace_ / "repo");
    EXPECT_THAT(clone_repository("https://github.com/u/repo", workspace_.string(), nullptr).error(),
                HasSubstr("The target directory already exists"));
    ::setenv("PATH", (home_.path() / "empty").c_str(), 1);
    EXPECT_THAT(clone_repository("https://github.com/u/other", workspace_.string(), nullptr).error(),
                HasSubstr("Git is not installed. Please install Git first."));
}

}  // namespace
}  // namespace rudevezivi::workspace

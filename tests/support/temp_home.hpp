#pragma once

#include "scoped_env.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace rudevezivi::test_support {

// A fresh temporary folder used as HOME for the lifetime of the object; the previous HOME
// (and the engine's RADAVIZ_HOME) is restored and the folder removed afterwards. Tests that
// need a workspace call `make_workspace`, which creates a folder inside it.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return root_; }
    // ~/.rudevezivi inside the temporary home (not created).
    std::filesystem::path data_dir() const { return root_ / ".rudevezivi"; }
    // Creates and returns `<home>/workspaces/<name>`.
    std::filesystem::path make_workspace(const std::string& name = "ws") const;

private:
    std::filesystem::path root_;
    ScopedEnv env_;  // HOME and RADAVIZ_HOME, restored when the object goes
};

// A temporary folder removed at the end of the scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return root_; }

private:
    std::filesystem::path root_;
};

}  // namespace rudevezivi::test_support

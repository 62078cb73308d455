#include "temp_home.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace rudevezivi::test_support {
namespace fs = std::filesystem;
namespace {

fs::path make_temp_dir(const char* prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return fs::path(pattern);
}

std::optional<std::string> get_env(const char* name) {
    if (const char* value = std::getenv(name))
        return std::string(value);
    return std::nullopt;
}

void restore_env(const char* name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

}  // namespace

TempHome::TempHome()
    : root_(make_temp_dir("rdz-home-")), old_home_(get_env("HOME")), old_radaviz_home_(get_env("RADAVIZ_HOME")) {
    ::setenv("HOME", root_.c_str(), 1);
    ::unsetenv("RADAVIZ_HOME");
}

TempHome::~TempHome() {
    restore_env("HOME", old_home_);
    restore_env("RADAVIZ_HOME", old_radaviz_home_);
    std::error_code ec;
    fs::remove_all(root_, ec);
}

fs::path TempHome::make_workspace(const std::string& name) const {
    auto dir = root_ / "workspaces" / name;
    fs::create_directories(dir);
    return dir;
}

TempDir::TempDir() : root_(make_temp_dir("rdz-tmp-")) {}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(root_, ec);
}

}  // namespace rudevezivi::test_support

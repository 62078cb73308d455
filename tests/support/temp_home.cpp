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

}  // namespace

TempHome::TempHome() : root_(make_temp_dir("rdz-home-")) {
    env_.set("HOME", root_.string()).unset("RADAVIZ_HOME");
}

TempHome::~TempHome() {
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

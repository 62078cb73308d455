#include "app/home.hpp"

#include "app_context/language.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace rudevezivi::app {

util::Result<std::filesystem::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home);
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir)
        return std::filesystem::path(entry->pw_dir);
    return util::fail(app_context::process_msg("无法确定用户主目录（HOME 和 USERPROFILE 均未设置）",
                                               "Unable to determine the user home directory (neither HOME nor "
                                               "USERPROFILE is set)"));
}

util::Result<std::filesystem::path> data_dir() {
    auto home = RDZ_TRY(home_dir());
    return home / ".rudevezivi";
}

util::Result<std::filesystem::path> current_exe() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return util::fail(ec.message());
    return path;
}

}  // namespace rudevezivi::app

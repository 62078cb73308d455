#include "util/files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace rudevezivi::util {
namespace fs = std::filesystem;

Result<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return fail(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad())
        return fail(fmt::format("cannot read {}", path.string()));
    return std::move(buffer).str();
}

Result<void> write_file_atomic(const fs::path& path, std::string_view content, fs::perms mode) {
    std::error_code ec;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), ec);
        if (ec)
            return fail(fmt::format("cannot create folder {}: {}", path.parent_path().string(), ec.message()));
    }
    // A unique temporary name per writer, so two writers never share one temporary file.
    std::random_device random;
    auto temp = path;
    temp += fmt::format(".tmp-{}-{:08x}", ::getpid(), random());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0)
        return fail(fmt::format("cannot create {}: {}", temp.string(), std::strerror(errno)));
    auto cleanup = [&](std::string message) {
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(std::move(message));
    };
    ::fchmod(fd, static_cast<mode_t>(mode));
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return cleanup(fmt::format("cannot write {}: {}", temp.string(), std::strerror(errno)));
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    if (::fsync(fd) != 0)
        return cleanup(fmt::format("cannot flush {}: {}", temp.string(), std::strerror(errno)));
    ::close(fd);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return fail(fmt::format("cannot replace {}: {}", path.string(), std::strerror(err)));
    }
    return {};
}

}  // namespace rudevezivi::util

#include "radaviz/tools/atomic_write.hpp"

#include "runtime/runtime.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace radaviz::tools {

namespace fs = std::filesystem;

namespace {

IoError os_error(int code) { return IoError{std::system_category().message(code)}; }

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string lossy(const fs::path& name) {
    std::string text = name.string();
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 1;
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0xC0)
            len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        if (i + len <= text.size() && rudevezivi::util::is_valid_utf8(std::string_view(text).substr(i, len))) {
            out.append(text, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

}  // namespace

std::string atomic_temp_name(std::string_view file_name) {
    std::string uuid = rudevezivi::util::uuid_v4();
    std::erase(uuid, '-');
    return "." + std::string(file_name) + ".radaviz-tmp-" + uuid;
}

std::expected<void, IoError> write_atomic_sync(const fs::path& path, std::string_view contents) {
    const fs::path name = path.has_filename() ? path.filename() : fs::path("file");
    const fs::path temp = path.parent_path() / atomic_temp_name(lossy(name));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return std::unexpected(os_error(errno));
    if (!write_all(fd, contents)) {
        const int code = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(os_error(code));
    }
    ::close(fd);
    struct stat target {};
    if (::stat(path.c_str(), &target) == 0)
        (void)::chmod(temp.c_str(), target.st_mode & 07777);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int code = errno;
        ::unlink(temp.c_str());
        return std::unexpected(os_error(code));
    }
    return {};
}

boost::asio::awaitable<std::expected<void, IoError>> write_atomic(fs::path path, std::string contents) {
    auto job = [path = std::move(path), contents = std::move(contents)] { return write_atomic_sync(path, contents); };
    auto outcome = co_await rudevezivi::runtime::spawn_blocking("write file", std::move(job));
    if (!outcome)
        co_return std::unexpected(IoError{"background task failed"});
    co_return std::move(*outcome);
}

std::expected<FileHandle, IoError> write_atomic_bound(const FileHandle& file, const fs::path& path,
                                                      std::string_view contents) {
    struct stat original {};
    if (::fstat(file.fd(), &original) != 0)
        return std::unexpected(os_error(errno));
    if (!path.has_parent_path() || !path.has_filename())
        return std::unexpected(IoError{"cannot determine the directory of the opened file"});
    const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return std::unexpected(os_error(errno));
    FileHandle dir_handle(dir);
    const std::string name = path.filename().string();
    if (name.find('\0') != std::string::npos)
        return std::unexpected(IoError{"file name contained an unexpected NUL byte"});
    {
        const int current = ::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
        if (current < 0)
            return std::unexpected(os_error(errno));
        FileHandle current_handle(current);
        struct stat now {};
        if (::fstat(current, &now) != 0)
            return std::unexpected(os_error(errno));
        if (now.st_dev != original.st_dev || now.st_ino != original.st_ino)
            return std::unexpected(IoError{"the file was moved or replaced while being edited"});
    }
    const std::string temp = atomic_temp_name(lossy(path.filename()));
    const int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected(os_error(errno));
    FileHandle written(fd);
    if (!write_all(fd, contents) || ::fchmod(fd, original.st_mode & 07777) != 0 ||
        ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
        const int code = errno;
        ::unlinkat(dir, temp.c_str(), 0);
        return std::unexpected(os_error(code));
    }
    return written;
}

}  // namespace radaviz::tools

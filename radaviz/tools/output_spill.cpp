#include "radaviz/tools/output_spill.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>

namespace radaviz::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t writer_buffer = 8192;

void sweep_old_files(const fs::path& folder) {
    std::error_code ec;
    const auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec) || entry_ec)
            continue;
        const auto modified = it->last_write_time(entry_ec);
        if (entry_ec)
            continue;
        if (now - modified > std::chrono::seconds(604800))
            fs::remove(it->path(), entry_ec);
    }
}

}  // namespace

SpillFile::SpillFile(fs::path path, std::FILE* file)
    : path_(std::move(path)), file_(file), buffer_(std::make_unique<char[]>(writer_buffer)) {
    std::setvbuf(file_.get(), buffer_.get(), _IOFBF, writer_buffer);
}

std::optional<SpillFile> SpillFile::create(const fs::path& path, std::string* error) {
    auto fail = [&](int code) -> std::optional<SpillFile> {
        if (error)
            *error = std::system_category().message(code);
        return std::nullopt;
    };
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::path built;
        for (const auto& part : path.parent_path()) {
            built /= part;
            if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST)
                return fail(errno);
        }
        static std::once_flag swept;
        std::call_once(swept, [&] { sweep_old_files(path.parent_path()); });
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(errno);
    std::FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        const int code = errno;
        ::close(fd);
        return fail(code);
    }
    return SpillFile(path, file);
}

bool SpillFile::write(std::string_view bytes) {
    return bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) == bytes.size();
}

bool SpillFile::flush() { return std::fflush(file_.get()) == 0; }

OutputAccumulator::OutputAccumulator(std::size_t head_limit, std::size_t tail_limit,
                                     std::optional<fs::path> spill_path)
    : pending_spill_path_(std::move(spill_path)), head_limit_(head_limit), tail_limit_(tail_limit) {}

void OutputAccumulator::push(std::string_view bytes) {
    const std::size_t room = head_.size() < head_limit_ ? head_limit_ - head_.size() : 0;
    const std::size_t to_head = std::min(room, bytes.size());
    head_.append(bytes.substr(0, to_head));
    tail_.append(bytes.substr(to_head));
    const std::size_t live = tail_.size() - tail_start_;
    if (live <= tail_limit_)
        return;
    const std::size_t excess = live - tail_limit_;
    if (pending_spill_path_) {
        fs::path path = std::move(*pending_spill_path_);
        pending_spill_path_.reset();
        std::string error;
        spill_ = SpillFile::create(path, &error);
        if (!spill_) {
            spdlog::debug("spill file unavailable: {}: {}", path.string(), error);
        } else if (!spill_->write(head_)) {
            spdlog::debug("spill file unavailable: {}: write failed", path.string());
            spill_.reset();
        }
    }
    if (spill_ && !spill_->write(std::string_view(tail_).substr(tail_start_, excess))) {
        spdlog::debug("spill write failed: {}", spill_->path().string());
        spill_.reset();
    }
    tail_start_ += excess;
    omitted_ += excess;
    if (tail_start_ > tail_limit_) {
        tail_.erase(0, tail_start_);
        tail_start_ = 0;
    }
}

Captured OutputAccumulator::finish() {
    Captured captured;
    captured.truncated = omitted_ > 0;
    captured.head = std::move(head_);
    std::string tail = tail_.substr(tail_start_);
    if (captured.truncated) {
        captured.tail = std::move(tail);
        captured.spill = std::move(spill_);
    } else {
        captured.head += tail;
    }
    captured.omitted = omitted_;
    head_.clear();
    tail_.clear();
    tail_start_ = 0;
    spill_.reset();
    pending_spill_path_.reset();
    omitted_ = 0;
    return captured;
}

std::optional<fs::path> spill_bytes(const fs::path& path, std::string_view bytes) {
    std::string error;
    auto file = SpillFile::create(path, &error);
    if (!file) {
        spdlog::debug("spill file unavailable: {}: {}", path.string(), error);
        return std::nullopt;
    }
    return finish_spill(std::move(file), bytes);
}

std::optional<fs::path> finish_spill(std::optional<SpillFile> spill, std::string_view rest) {
    if (!spill)
        return std::nullopt;
    if (!spill->write(rest) || !spill->flush()) {
        spdlog::debug("spill write failed: {}", spill->path().string());
        return std::nullopt;
    }
    return spill->path();
}

std::string with_output_trailer(std::string text, const std::optional<fs::path>& spill_path, std::string_view label) {
    if (!spill_path)
        return text;
    text += "\n\n";
    text += label;
    text += ": ";
    text += spill_path->string();
    return text;
}

}  // namespace radaviz::tools

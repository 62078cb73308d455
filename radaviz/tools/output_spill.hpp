#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Command output of any size in bounded memory: the head and the latest tail stay in memory, and once
// the output outgrows both, every byte also goes, in order, to a spill file in the tool-output folder.
namespace radaviz::tools {

class SpillFile {
public:
    // Creates a new file (0600; an existing one is an error) after making its folder (0700). The
    // first creation of the process sweeps that folder of regular files older than seven days.
    static std::optional<SpillFile> create(const std::filesystem::path& path, std::string* error = nullptr);
    SpillFile(SpillFile&&) noexcept = default;
    SpillFile& operator=(SpillFile&&) noexcept = default;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] bool write(std::string_view bytes);
    [[nodiscard]] bool flush();

private:
    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    SpillFile(std::filesystem::path path, std::FILE* file);
    std::filesystem::path path_;
    std::unique_ptr<std::FILE, Closer> file_;
    std::unique_ptr<char[]> buffer_;
};

struct Captured {
    bool truncated = false;
    std::string head;  // all bytes when not truncated
    std::string tail;
    std::uint64_t omitted = 0;
    std::optional<SpillFile> spill;  // holds head + omitted bytes; finish_spill adds the tail
};

class OutputAccumulator {
public:
    static constexpr std::size_t shell_head_limit = 65536;
    static constexpr std::size_t shell_tail_limit = 1048576;

    OutputAccumulator(std::size_t head_limit, std::size_t tail_limit, std::optional<std::filesystem::path> spill_path);
    void push(std::string_view bytes);
    // Takes the state out, leaving the accumulator empty.
    Captured finish();
    [[nodiscard]] std::uint64_t omitted() const { return omitted_; }

private:
    std::string head_;
    std::string tail_;  // live bytes start at tail_start_
    std::size_t tail_start_ = 0;
    std::optional<std::filesystem::path> pending_spill_path_;
    std::optional<SpillFile> spill_;
    std::size_t head_limit_;
    std::size_t tail_limit_;
    std::uint64_t omitted_ = 0;
};

// Writes all bytes to a new spill file; its path, or none when that failed.
std::optional<std::filesystem::path> spill_bytes(const std::filesystem::path& path, std::string_view bytes);
// Writes the remaining bytes, flushes and closes; the path, or none without a file or on a failure.
std::optional<std::filesystem::path> finish_spill(std::optional<SpillFile> spill, std::string_view rest);
// `text` + "\n\n<label>: <path>" when there is a path.
std::string with_output_trailer(std::string text, const std::optional<std::filesystem::path>& spill_path,
                                std::string_view label);

}  // namespace radaviz::tools

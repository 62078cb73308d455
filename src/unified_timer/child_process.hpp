#pragma once

#include "runtime/cancellation.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rudevezivi::unified_timer {

// One program run without a shell: the argument vector goes to the program as it is, the child
// changes into `working_directory` itself and leads a process group of its own, so a time-out or
// a cancellation ends everything it started.
struct ChildProcessOptions {
    std::string program;  // a path, or a bare name looked up on PATH
    std::vector<std::string> arguments;
    std::filesystem::path working_directory;
    std::vector<std::pair<std::string, std::string>> environment_overrides;  // set on top of ours
    std::optional<std::chrono::milliseconds> timeout;
    std::size_t output_limit = 4 * 1024 * 1024;  // bytes kept per stream; the rest is read and dropped
    // After the program exits, how long to keep reading pipes that something it started holds open.
    std::chrono::milliseconds drain_grace{2000};
};

enum class ChildEnd { Exited, Signaled, TimedOut, Cancelled };

struct ChildOutcome {
    ChildEnd end = ChildEnd::Exited;
    int exit_code = 0;  // Exited only
    int signal = 0;     // Signaled only
    std::string stdout_bytes;
    std::string stderr_bytes;
    std::size_t stdout_dropped = 0;  // bytes past the output limit
    std::size_t stderr_dropped = 0;
};

// Runs the program to its end, its time-out or the cancellation of `cancel`. Blocking: call it on
// the blocking pool. Fails only when the program cannot be started (the system's error text) or
// its end cannot be observed.
[[nodiscard]] util::Result<ChildOutcome> run_child_process(const ChildProcessOptions& options,
                                                           const runtime::CancellationToken* cancel);

// `text` with " [... N bytes omitted]" appended when bytes were dropped.
[[nodiscard]] std::string with_drop_note(std::string text, std::size_t dropped);

}  // namespace rudevezivi::unified_timer

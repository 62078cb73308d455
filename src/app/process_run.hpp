#pragma once

#include "util/result.hpp"

#include <optional>
#include <string>
#include <vector>

namespace rudevezivi::app {

struct ProcessOutput {
    std::optional<int> exit_code;  // nullopt: ended by a signal
    std::string stdout_text;
    std::string stderr_text;
};

// Runs `program` with `args`, inheriting the environment, and waits for it. Fails only when
// the program cannot be started. Blocking: call it from the blocking pool.
[[nodiscard]] util::Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args);

}  // namespace rudevezivi::app

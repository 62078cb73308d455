#pragma once

#include "radaviz/core/config_sections.hpp"

#include <optional>
#include <string>

// The sandbox shell commands run in, as the settings describe it. The sandbox itself is macOS
// Seatbelt ("/usr/bin/sandbox-exec"); where that program is missing the effective mode is Off.
namespace radaviz::core {

using config::SandboxMode;
using config::SandboxSettings;

// True when "/usr/bin/sandbox-exec" is a regular file; tested once per process.
[[nodiscard]] bool seatbelt_available();

// The configured mode where Seatbelt is available, Off elsewhere.
[[nodiscard]] SandboxMode effective_mode(const SandboxSettings& settings);
// The mode as if Seatbelt were (or were not) there; what effective_mode uses.
[[nodiscard]] SandboxMode effective_mode(const SandboxSettings& settings, bool available);

// The system-prompt section about the sandbox, or none when it is off.
[[nodiscard]] std::optional<std::string> render_sandbox_state(const SandboxSettings& settings);
[[nodiscard]] std::optional<std::string> render_sandbox_state(const SandboxSettings& settings, bool available);

}  // namespace radaviz::core

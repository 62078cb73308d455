#include "radaviz/core/sandbox_settings.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace radaviz::core {

bool seatbelt_available() {
    static const bool available = [] {
        std::error_code error;
        return std::filesystem::is_regular_file("/usr/bin/sandbox-exec", error);
    }();
    return available;
}

SandboxMode effective_mode(const SandboxSettings& settings, bool available) {
    return available ? settings.mode : SandboxMode::Off;
}

SandboxMode effective_mode(const SandboxSettings& settings) { return effective_mode(settings, seatbelt_available()); }

std::optional<std::string> render_sandbox_state(const SandboxSettings& settings, bool available) {
    const SandboxMode mode = effective_mode(settings, available);
    if (mode == SandboxMode::Off)
        return std::nullopt;
    const std::string_view name = mode == SandboxMode::WorkspaceWrite ? "workspace-write" : "read-only";
    const std::string_view writes =
        mode == SandboxMode::WorkspaceWrite
            ? "can write only inside the workspace, --add-dir directories and the temp directories (.git and "
              ".radaviz stay read-only)"
            : "cannot write files";
    const std::string_view failure =
        settings.network ? "\"Operation not permitted\""
                         : "\"Operation not permitted\", or for network access with resolver or connection errors "
                           "(\"Could not resolve host\")";
    return fmt::format("# Sandbox\nBash commands run in a macOS Seatbelt sandbox ({}): they can read any file but {}; "
                       "network access is {}. A command the sandbox blocks fails with {}; say so instead of working "
                       "around it, so the user can approve a rerun outside the sandbox.",
                       name, writes, settings.network ? "on" : "off", failure);
}

std::optional<std::string> render_sandbox_state(const SandboxSettings& settings) {
    return render_sandbox_state(settings, seatbelt_available());
}

}  // namespace radaviz::core

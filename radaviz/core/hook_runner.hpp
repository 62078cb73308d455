#pragma once

#include "radaviz/core/hooks.hpp"
#include "radaviz/core/hooks_config.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Runs the user's command hooks around engine events: each matching command runs as `sh -c` in its
// own process group with the event's JSON on standard input; replies fold into one HookResult.
// Hooks never make a run fail: failures are logged and contribute nothing.
namespace radaviz::core::hooks {

using config::HookCommand;
using config::HookMap;
using config::HookMatcher;

inline constexpr std::chrono::seconds default_hook_timeout{60};
inline constexpr std::size_t hook_output_cap = 1024 * 1024;  // per stream
inline constexpr int blocking_exit_status = 2;

// Runs the hooks of the payload's event one after another on a pool of hook threads, so the
// awaiting coroutine's executor is never blocked. `hooks` and `payload` must outlive the await.
boost::asio::awaitable<HookResult> run_hooks(const HookMap& hooks, const HookPayload& payload);

// The same, blocking the calling thread.
[[nodiscard]] HookResult run_hooks_blocking(const HookMap& hooks, const HookPayload& payload);

// One hook: spawn, feed `payload_json`, capture both outputs (1 MiB each, the rest drained),
// wait under the time-out (60 s when none or 0), then judge by exit status. Blocking.
[[nodiscard]] HookVerdict run_command(const HookCommand& command, std::string_view payload_json, HookEvent event,
                                      const std::filesystem::path& cwd);

// Absent, empty or blank matchers match; "*" matches; "A|B" lists names; anything else is an
// unanchored regular expression (linear-time syntax), else a whole-subject wildcard pattern.
// Events without a subject match every matcher.
[[nodiscard]] bool matcher_matches(const std::optional<std::string>& matcher,
                                   const std::optional<std::string>& subject);

// Whether some group of the event has at least one command; matchers are not evaluated.
[[nodiscard]] bool has_hooks(const HookMap& hooks, HookEvent event);

// Fires the Notification hooks in the background and returns at once; nobody learns the outcome.
void notify(const HookMap& hooks, std::string session_id, std::filesystem::path cwd, std::string message);

}  // namespace radaviz::core::hooks

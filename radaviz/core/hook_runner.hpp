#pragma once

#include "radaviz/core/hooks.hpp"
#include "radaviz/core/hooks_config.hpp"

#include <boost/asio/any_io_executor.hpp>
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

// Runs the hooks of the payload's event one after another on the awaiting coroutine's executor.
// Each hook's pipes, exit and time-out are awaited, never waited for by a thread, so a hook
// that hangs stalls only the run that started it. `hooks` and `payload` must outlive the await.
boost::asio::awaitable<HookResult> run_hooks(const HookMap& hooks, const HookPayload& payload);

// One hook, awaited the same way.
boost::asio::awaitable<HookVerdict> run_command_async(const HookCommand& command, std::string_view payload_json,
                                                      HookEvent event, const std::filesystem::path& cwd);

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

// Fires the Notification hooks in the background on the run time and returns at once; nobody
// learns the outcome. Called from a thread outside the run time it does nothing.
void notify(const HookMap& hooks, std::string session_id, std::filesystem::path cwd, std::string message);
// The same on a given executor.
void notify_on(const boost::asio::any_io_executor& executor, const HookMap& hooks, std::string session_id,
               std::filesystem::path cwd, std::string message);

}  // namespace radaviz::core::hooks

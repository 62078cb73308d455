#pragma once

#include "util/json.hpp"

#include <functional>
#include <string>

// How the workspace runtime reaches the UI without knowing the shell. The application installs
// the sinks at start-up; until then events are dropped (and logged at debug level).
namespace rudevezivi::workspace {

// Broadcast to every window: event name, payload.
using EventSink = std::function<void(std::string, util::Json)>;
// To one window: label, event name, payload. False when no window has that label.
using WindowEventSink = std::function<bool(std::string, std::string, util::Json)>;

void set_event_sink(EventSink sink);
void set_window_event_sink(WindowEventSink sink);
[[nodiscard]] bool has_event_sinks();

void emit_event(const std::string& event, const util::Json& payload);
// False when the window is gone or no sink is installed.
bool emit_to_window(const std::string& window_label, const std::string& event, const util::Json& payload);

}  // namespace rudevezivi::workspace

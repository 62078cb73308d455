#include "workspace/events.hpp"

#include "services/logging.hpp"

#include <mutex>

namespace rudevezivi::workspace {

namespace {

struct Sinks {
    std::mutex mutex;
    EventSink broadcast;
    WindowEventSink window;
};
Sinks& sinks() {
    static Sinks instance;
    return instance;
}

}  // namespace

void set_event_sink(EventSink sink) {
    std::lock_guard lock(sinks().mutex);
    sinks().broadcast = std::move(sink);
}

void set_window_event_sink(WindowEventSink sink) {
    std::lock_guard lock(sinks().mutex);
    sinks().window = std::move(sink);
}

bool has_event_sinks() {
    std::lock_guard lock(sinks().mutex);
    return sinks().broadcast && sinks().window;
}

void emit_event(const std::string& event, const util::Json& payload) {
    EventSink sink;
    {
        std::lock_guard lock(sinks().mutex);
        sink = sinks().broadcast;
    }
    if (!sink) {
        services::logging::debug("rudevezivi::workspace", "[workspace] no event sink; dropped {}", event);
        return;
    }
    sink(event, payload);
}

bool emit_to_window(const std::string& window_label, const std::string& event, const util::Json& payload) {
    WindowEventSink sink;
    {
        std::lock_guard lock(sinks().mutex);
        sink = sinks().window;
    }
    return sink && sink(window_label, event, payload);
}

}  // namespace rudevezivi::workspace

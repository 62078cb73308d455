#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rudevezivi::net {

// One server-sent event. `event` is empty when the stream named no type (browsers call that "message").
struct SseEvent {
    std::string event;
    std::string data;  // data lines joined with '\n'
    std::string id;    // the last id seen on the stream, as the EventSource rules keep it
    std::optional<long> retry_ms;
};

// Splits a text/event-stream into events. Feed bytes as they arrive, in any chunking; lines may end
// in "\n", "\r\n" or "\r", comment lines (":...") are skipped. Not thread-safe.
class SseParser {
public:
    // Returns the events completed by `bytes`.
    [[nodiscard]] std::vector<SseEvent> feed(std::string_view bytes);
    // Call at the end of the stream: an unterminated last line is processed, but an event without
    // its closing blank line is dropped, as the format requires.
    [[nodiscard]] std::vector<SseEvent> finish();

private:
    void process_line(std::string_view line, std::vector<SseEvent>& out);

    std::string pending_;  // bytes of an unterminated line
    bool skip_lf_ = false; // the previous chunk ended in '\r'
    bool first_line_ = true;
    std::string event_;
    std::string data_;
    bool has_data_ = false;
    std::string last_id_;
    std::optional<long> retry_ms_;
};

// Formats one event in the wire form (each data line prefixed, terminated by a blank line).
[[nodiscard]] std::string format_sse_event(std::string_view data, std::string_view event = {},
                                           std::string_view id = {});

}  // namespace rudevezivi::net

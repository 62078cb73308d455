#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace radaviz::api {

// One server-sent event: the last "event:" name and the "data:" values joined by line feeds.
struct SseFrame {
    std::optional<std::string> event;
    std::string data;
    bool operator==(const SseFrame&) const = default;
};

// Assembles lines (without line feeds or trailing carriage returns) into frames.
class SseLineParser {
public:
    std::optional<SseFrame> feed_line(std::string_view line);

private:
    std::string data_;
    std::optional<std::string> event_;
};

}  // namespace radaviz::api

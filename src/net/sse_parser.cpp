#include "net/sse_parser.hpp"

#include <charconv>

namespace rudevezivi::net {

std::vector<SseEvent> SseParser::feed(std::string_view bytes) {
    std::vector<SseEvent> out;
    std::size_t start = 0;
    if (skip_lf_ && !bytes.empty()) {
        skip_lf_ = false;
        if (bytes.front() == '\n')
            start = 1;
    }
    for (std::size_t i = start; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c != '\n' && c != '\r')
            continue;
        pending_.append(bytes.substr(start, i - start));
        process_line(pending_, out);
        pending_.clear();
        if (c == '\r') {
            if (i + 1 == bytes.size())
                skip_lf_ = true;
            else if (bytes[i + 1] == '\n')
                ++i;
        }
        start = i + 1;
    }
    pending_.append(bytes.substr(start));
    return out;
}

std::vector<SseEvent> SseParser::finish() {
    std::vector<SseEvent> out;
    if (!pending_.empty()) {
        process_line(pending_, out);
        pending_.clear();
    }
    event_.clear();
    data_.clear();
    has_data_ = false;
    return out;
}

void SseParser::process_line(std::string_view line, std::vector<SseEvent>& out) {
    if (first_line_) {
        first_line_ = false;
        if (line.starts_with("\xEF\xBB\xBF"))
            line.remove_prefix(3);
    }
    if (line.empty()) {
        if (has_data_)
            out.push_back(SseEvent{event_, data_, last_id_, retry_ms_});
        event_.clear();
        data_.clear();
        has_data_ = false;
        retry_ms_.reset();
        return;
    }
    if (line.front() == ':')
        return;
    std::string_view field = line;
    std::string_view value;
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        field = line.substr(0, colon);
        value = line.substr(colon + 1);
        if (value.starts_with(' '))
            value.remove_prefix(1);
    }
    if (field == "data") {
        if (has_data_)
            data_.push_back('\n');
        data_.append(value);
        has_data_ = true;
    } else if (field == "event") {
        event_.assign(value);
    } else if (field == "id") {
        if (value.find('\0') == std::string_view::npos)
            last_id_.assign(value);
    } else if (field == "retry") {
        long ms = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), ms);
        if (error == std::errc() && end == value.data() + value.size() && !value.empty())
            retry_ms_ = ms;
    }
}

std::string format_sse_event(std::string_view data, std::string_view event, std::string_view id) {
    std::string out;
    if (!event.empty())
        out.append("event: ").append(event).append("\n");
    if (!id.empty())
        out.append("id: ").append(id).append("\n");
    std::size_t start = 0;
    while (true) {
        const auto end = data.find('\n', start);
        out.append("data: ").append(data.substr(start, end - start)).append("\n");
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    out.append("\n");
    return out;
}

}  // namespace rudevezivi::net

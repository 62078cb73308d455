#include "radaviz/api/sse_parser.hpp"

#include "util/text.hpp"

namespace radaviz::api {

namespace {

bool plain_end(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x80 && u > 0x20;
}

// Unicode white space trimmed from both ends; the common case (nothing to trim) costs two compares.
std::string_view trim_unicode(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    if (text.empty() || (plain_end(text.front()) && plain_end(text.back())))
        return text;
    return rudevezivi::util::trim(text);
}

}  // namespace

std::optional<SseFrame> SseLineParser::feed_line(std::string_view line) {
    if (line.empty()) {
        if (data_.empty() && !event_)
            return std::nullopt;
        SseFrame frame{std::move(event_), std::move(data_)};
        event_.reset();
        data_.clear();
        return frame;
    }
    if (line.starts_with("data:")) {
        if (!data_.empty())
            data_.push_back('\n');
        data_.append(trim_unicode(line.substr(5)));
        return std::nullopt;
    }
    if (line.size() <= 4)
        return std::nullopt;
    if (line.size() >= 6 && line.starts_with("event:")) {
        if (!event_)
            event_.emplace();
        event_->assign(trim_unicode(line.substr(6)));
    }
    return std::nullopt;
}

}  // namespace radaviz::api

#include "radaviz/api/stream_parser.hpp"

#include "radaviz/core/json_writer.hpp"

namespace radaviz::api {

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Runs of ASCII are copied as they are.
        std::size_t run = i;
        while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) < 0x80)
            ++run;
        out.append(bytes.substr(i, run - i));
        i = run;
        if (i >= bytes.size())
            break;
        const std::size_t length = core::json::utf8_sequence_length(bytes, i);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::vector<std::string> SseByteDecoder::push(std::string_view chunk) {
    std::vector<std::string> lines;
    const std::size_t old_size = buffer_.size();
    buffer_.append(chunk);
    // Only the new bytes can hold a new line feed.
    const auto pos = std::string_view(buffer_).substr(old_size).rfind('\n');
    if (pos == std::string_view::npos)
        return lines;
    const std::size_t cut = old_size + pos + 1;
    const std::string text = utf8_lossy(std::string_view(buffer_).substr(0, cut));
    buffer_.erase(0, cut);
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.emplace_back(text, start, end - start);
        start = end + 1;
    }
    return lines;
}

}  // namespace radaviz::api

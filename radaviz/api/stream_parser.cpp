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

bool SseByteDecoder::valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = core::json::utf8_sequence_length(text, i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

std::vector<std::string> SseByteDecoder::push(std::string_view chunk) {
    std::vector<std::string> lines;
    push_lines(chunk, [&](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

}  // namespace radaviz::api

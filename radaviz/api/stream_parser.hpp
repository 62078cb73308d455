#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace radaviz::api {

// Bytes as text, every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Cuts a server-sent-event body into complete lines. Only a line feed ends a line: a carriage
// return stays at the end of its line, and a lone carriage return is no line break. Invalid UTF-8
// becomes U+FFFD; a character split across chunks is completed before it is decoded.
class SseByteDecoder {
public:
    // The lines completed by `chunk`, without their line feeds (empty lines kept).
    std::vector<std::string> push(std::string_view chunk);

    // The same lines handed to `on_line` as views, valid during the call; copies nothing when the
    // bytes are valid UTF-8.
    template <class F>
    void push_lines(std::string_view chunk, F&& on_line) {
        const std::size_t old_size = buffer_.size();
        buffer_.append(chunk);
        const auto pos = std::string_view(buffer_).substr(old_size).rfind('\n');
        if (pos == std::string_view::npos)
            return;
        const std::size_t cut = old_size + pos + 1;
        std::string lossy;
        std::string_view text = std::string_view(buffer_).substr(0, cut);
        if (!valid_utf8(text)) {
            lossy = utf8_lossy(text);
            text = lossy;
        }
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            on_line(text.substr(start, end - start));
            start = end + 1;
        }
        buffer_.erase(0, cut);
    }

private:
    static bool valid_utf8(std::string_view text);
    std::string buffer_;
};

}  // namespace radaviz::api

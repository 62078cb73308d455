#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace radaviz::api {

// Cuts a server-sent-event body into complete lines. Only a line feed ends a line: a carriage
// return stays at the end of its line, and a lone carriage return is no line break. Invalid UTF-8
// becomes U+FFFD; a character split across chunks is completed before it is decoded.
class SseByteDecoder {
public:
    // The lines completed by `chunk`, without their line feeds (empty lines kept).
    std::vector<std::string> push(std::string_view chunk);

private:
    std::string buffer_;
};

// Bytes as text, every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace radaviz::api

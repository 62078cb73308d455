#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// The binary event-stream framing of AWS streaming answers ("application/vnd.amazon.eventstream"):
// prelude (total length, headers length, prelude CRC-32), headers, payload, message CRC-32.
namespace radaviz::api::event_stream {

std::uint32_t crc32(std::string_view bytes, std::uint32_t seed = 0);

// One header with a string value (type 7); other value types are skipped by the reader.
struct Header {
    std::string name;
    std::string value;
};

// A frame with string headers, as servers send them.
std::string encode(const std::vector<Header>& headers, std::string_view payload);

struct Frame {
    std::optional<std::string> event_type;      // ":event-type"
    std::optional<std::string> exception_type;  // ":exception-type"
    std::string payload;
};

// The next frame at the front of `buffer`: a frame (its bytes removed), nothing while more bytes are
// needed, or the reason the stream cannot be read (bad lengths or a CRC that does not match).
struct NeedMore {};
struct Broken {
    std::string reason;
};
using Decoded = std::variant<Frame, NeedMore, Broken>;
Decoded decode_next(std::string& buffer);

}  // namespace radaviz::api::event_stream

#include "radaviz/api/protocol/event_stream.hpp"

#include "radaviz/api/stream_parser.hpp"

#include <fmt/format.h>

#include <array>

namespace radaviz::api::event_stream {

namespace {

constexpr std::array<std::uint32_t, 256> crc_table = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1U) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}();

std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
    return (std::uint32_t(static_cast<unsigned char>(bytes[at])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(bytes[at + 2])) << 8) |
           std::uint32_t(static_cast<unsigned char>(bytes[at + 3]));
}

void put_u32(std::string& out, std::uint32_t value) {
    out += static_cast<char>(value >> 24);
    out += static_cast<char>(value >> 16);
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value);
}

// The two string headers the reader uses; a header section that cannot be walked gives neither.
void read_headers(std::string_view section, Frame& frame) {
    std::optional<std::string> event_type;
    std::optional<std::string> exception_type;
    std::size_t at = 0;
    while (at < section.size()) {
        const std::size_t left = section.size() - at;
        const std::size_t name_length = static_cast<unsigned char>(section[at]);
        if (name_length > left - 1)
            break;
        if (name_length == left - 1)
            return;  // no room for the value type
        const std::string_view name = section.substr(at + 1, name_length);
        at += 1 + name_length;
        const int type = static_cast<unsigned char>(section[at]);
        ++at;
        if (type > 9)
            break;
        static constexpr std::size_t fixed[] = {0, 0, 1, 2, 4, 8, 0, 0, 8, 16};
        std::optional<std::string> text;
        if (type == 6 || type == 7) {
            if (section.size() - at < 2)
                return;
            const std::size_t length =
                (std::size_t(static_cast<unsigned char>(section[at])) << 8) | static_cast<unsigned char>(section[at + 1]);
            at += 2;
            if (section.size() - at < length)
                break;
            const std::string_view value = section.substr(at, length);
            at += length;
            if (type == 7 && utf8_lossy(value) == value)
                text = std::string(value);
        } else {
            if (section.size() - at < fixed[type])
                return;
            at += fixed[type];
        }
        if (name == ":event-type")
            event_type = text;
        else if (name == ":exception-type")
            exception_type = text;
    }
    frame.event_type = std::move(event_type);
    frame.exception_type = std::move(exception_type);
}

}  // namespace

std::uint32_t crc32(std::string_view bytes, std::uint32_t seed) {
    std::uint32_t c = seed ^ 0xFFFFFFFFU;
    for (unsigned char b : bytes)
        c = crc_table[(c ^ b) & 0xFFU] ^ (c >> 8);
    return c ^ 0xFFFFFFFFU;
}

std::string encode(const std::vector<Header>& headers, std::string_view payload) {
    std::string section;
    for (const auto& header : headers) {
        section += static_cast<char>(header.name.size());
        section += header.name;
        section += static_cast<char>(7);
        section += static_cast<char>(header.value.size() >> 8);
        section += static_cast<char>(header.value.size() & 0xFFU);
        section += header.value;
    }
    std::string out;
    put_u32(out, static_cast<std::uint32_t>(16 + section.size() + payload.size()));
    put_u32(out, static_cast<std::uint32_t>(section.size()));
    put_u32(out, crc32(out));
    out += section;
    out += payload;
    put_u32(out, crc32(out));
    return out;
}

Decoded decode_next(std::string& buffer) {
    if (buffer.size() < 12)
        return NeedMore{};
    const std::string_view bytes(buffer);
    const std::uint32_t total = read_u32(bytes, 0);
    const std::uint32_t headers_length = read_u32(bytes, 4);
    if (crc32(bytes.substr(0, 8)) != read_u32(bytes, 8))
        return Broken{"event-stream frame prelude failed its CRC check"};
    if (total < 16 || headers_length > total - 16)
        return Broken{fmt::format("event-stream frame lengths are inconsistent (total {}, headers {})", total,
                                  headers_length)};
    if (bytes.size() < total)
        return NeedMore{};
    if (crc32(bytes.substr(0, total - 4)) != read_u32(bytes, total - 4))
        return Broken{"event-stream frame failed its message CRC check"};
    Frame frame;
    read_headers(bytes.substr(12, headers_length), frame);
    frame.payload = std::string(bytes.substr(12 + headers_length, total - headers_length - 16));
    buffer.erase(0, total);
    return frame;
}

}  // namespace radaviz::api::event_stream

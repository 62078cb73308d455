#pragma once

// A JSON tree that keeps every member of an object in document order, repeated keys included,
// so record readers can refuse a named key given twice. Free JSON values of the documents are
// `Value` (nlohmann::json: object keys sorted, a repeated key keeps its last value).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rudevezivi::media::animation {

using Value = nlohmann::json;

struct DocNode {
    enum class Type : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };
    static constexpr std::size_t kNoOffset = std::numeric_limits<std::size_t>::max();

    Type type = Type::Null;
    bool boolean = false;
    union {
        std::int64_t int_value = 0;  // Int
        std::uint64_t uint_value;    // UInt: values above the signed range
        double float_value;          // Float
    };
    std::string text;              // String
    std::vector<DocNode> items;    // Array
    std::vector<std::pair<std::string, DocNode>> members;  // Object, document order
    std::size_t offset = kNoOffset;  // byte offset of the value in its text; none for converted values
};

// A read failure: the message and, for text, the byte offset it refers to.
struct DocError : std::runtime_error {
    DocError(std::string message, std::size_t at = DocNode::kNoOffset)
        : std::runtime_error(std::move(message)), offset(at) {}
    std::size_t offset;
};

// The index of the first byte at or after `from` that a JSON string must escape (a control
// character, quote or backslash), or text.size() when there is none.
inline std::size_t plain_run_end(std::string_view text, std::size_t from) {
    const char* data = text.data();
    const std::size_t size = text.size();
    std::size_t i = from;
    // Eight bytes at a time: a byte below 0x20, or equal to '"' or '\\', sets its high bit.
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        const std::uint64_t quote = word ^ (ones * '"');
        const std::uint64_t slash = word ^ (ones * '\\');
        const std::uint64_t hits = (((word - ones * 0x20) & ~word) | ((quote - ones) & ~quote) |
                                    ((slash - ones) & ~slash)) &
                                   highs;
        if (hits)
            break;
    }
    for (; i < size; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (c < 0x20 || c == '"' || c == '\\')
            return i;
    }
    return size;
}

// Parses one JSON value; only white space may follow. Throws DocError.
DocNode parse_doc(std::string_view text);
// The tree of an in-memory value (object members in key order). No offsets.
DocNode doc_from_value(const Value& value);
// The free JSON value of a node: repeated keys keep their last value.
Value value_from_doc(const DocNode& node);
Value value_from_doc(DocNode&& node);  // moves the texts out
// How a reader names a value it refuses: "null", "integer `5`", "string \"a\"", "map"...
std::string describe(const DocNode& node);
// "message at line L column C" for a text error, the message alone otherwise.
std::string locate(std::string_view text, const DocError& error);

}  // namespace rudevezivi::media::animation

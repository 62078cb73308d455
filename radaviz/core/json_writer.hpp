#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

// Compact JSON writing into any byte sink. The same functions feed a memory buffer and a
// hashing sink, so both receive exactly the same bytes.
namespace radaviz::core::json {

// A destination for written bytes. A write never fails.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual void write(std::string_view bytes) = 0;
};

// Appends to a caller-owned string.
class StringSink final : public ByteSink {
public:
    explicit StringSink(std::string& out) : out_(out) {}
    void write(std::string_view bytes) override { out_.append(bytes); }

private:
    std::string& out_;
};

// Number of bytes of the UTF-8 sequence starting at `pos` (1 to 4), or 0 when the bytes there
// are not a valid sequence (overlong forms, surrogates and values past U+10FFFF included).
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);
bool is_valid_utf8(std::string_view text);

// A JSON string: the quotation mark, the backslash and control characters escaped, everything
// else as is. Bytes that are not valid UTF-8 are written as U+FFFD so the output stays JSON.
void write_string(ByteSink& sink, std::string_view text);
void write_string(std::string& out, std::string_view text);
// The shortest decimal text that reads back to the same double, whole numbers with ".0";
// a non-finite double is written as null.
void write_double(ByteSink& sink, double value);
void write_double(std::string& out, double value);
// Shortest text of a single-precision value (0.9f gives "0.9").
std::string float_text(float value);
void write_unsigned(ByteSink& sink, unsigned long long value);
// A free-form value, compact; object members come in the value's own (ascending) key order.
void write_value(ByteSink& sink, const nlohmann::json& value);
std::string compact_text(const nlohmann::json& value);

}  // namespace radaviz::core::json

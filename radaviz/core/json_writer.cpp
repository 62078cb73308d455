#include "radaviz/core/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace radaviz::core::json {
namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// The escape of one byte that must not stand in a JSON string as it is, or empty.
std::string_view escape_for(unsigned char c, std::array<char, 6>& buffer) {
    switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: break;
    }
    if (c >= 0x20)
        return {};
    static constexpr char hex[] = "0123456789abcdef";
    buffer = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
    return {buffer.data(), buffer.size()};
}

template <class Out>
void write_string_to(Out&& out, std::string_view text) {
    out("\"");
    std::size_t run_start = 0;
    std::size_t pos = 0;
    std::array<char, 6> buffer{};
    while (pos < text.size()) {
        auto c = static_cast<unsigned char>(text[pos]);
        if (c >= 0x80) {
            std::size_t length = utf8_sequence_length(text, pos);
            if (length > 0) {
                pos += length;
                continue;
            }
            out(text.substr(run_start, pos - run_start));
            out(replacement_character);
            ++pos;
            run_start = pos;
            continue;
        }
        std::string_view escape = escape_for(c, buffer);
        if (escape.empty()) {
            ++pos;
            continue;
        }
        out(text.substr(run_start, pos - run_start));
        out(escape);
        ++pos;
        run_start = pos;
    }
    out(text.substr(run_start));
    out("\"");
}

// The shortest text that reads back to `value` in its own precision; whole numbers get ".0".
template <class T>
std::string shortest_text(T value) {
    if (!std::isfinite(value))
        return "null";
    std::array<char, 64> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    std::string text(buffer.data(), end);
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

// Decimal text of an integer.
template <class T>
void write_integer(ByteSink& sink, T value) {
    std::array<char, 24> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    sink.write(std::string_view(buffer.data(), static_cast<std::size_t>(end - buffer.data())));
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char c = at(pos);
    if (c < 0x80)
        return 1;
    std::size_t length = 0;
    unsigned min_second = 0x80;
    unsigned max_second = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0)
            min_second = 0xA0;
        if (c == 0xED)
            max_second = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0)
            min_second = 0x90;
        if (c == 0xF4)
            max_second = 0x8F;
    } else {
        return 0;
    }
    if (pos + length > text.size())
        return 0;
    if (at(pos + 1) < min_second || at(pos + 1) > max_second)
        return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if ((at(pos + i) & 0xC0) != 0x80)
            return 0;
    }
    return length;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t length = utf8_sequence_length(text, pos);
        if (length == 0)
            return false;
        pos += length;
    }
    return true;
}

void write_string(ByteSink& sink, std::string_view text) {
    write_string_to([&](std::string_view piece) { if (!piece.empty()) sink.write(piece); }, text);
}

void write_string(std::string& out, std::string_view text) {
    write_string_to([&](std::string_view piece) { out.append(piece); }, text);
}

void write_double(ByteSink& sink, double value) {
    sink.write(shortest_text(value));
}

void write_double(std::string& out, double value) {
    out += shortest_text(value);
}

std::string float_text(float value) {
    return shortest_text(value);
}

void write_unsigned(ByteSink& sink, unsigned long long value) {
    write_integer(sink, value);
}

void write_value(ByteSink& sink, const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary: sink.write("null"); return;
    case nlohmann::json::value_t::boolean: sink.write(value.get<bool>() ? "true" : "false"); return;
    case nlohmann::json::value_t::number_integer: write_integer(sink, value.get<std::int64_t>()); return;
    case nlohmann::json::value_t::number_unsigned: write_unsigned(sink, value.get<std::uint64_t>()); return;
    case nlohmann::json::value_t::number_float: write_double(sink, value.get<double>()); return;
    case nlohmann::json::value_t::string: write_string(sink, value.get_ref<const std::string&>()); return;
    case nlohmann::json::value_t::array: {
        sink.write("[");
        bool first = true;
        for (const auto& item : value) {
            if (!first)
                sink.write(",");
            first = false;
            write_value(sink, item);
        }
        sink.write("]");
        return;
    }
    case nlohmann::json::value_t::object: {
        sink.write("{");
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first)
                sink.write(",");
            first = false;
            write_string(sink, it.key());
            sink.write(":");
            write_value(sink, it.value());
        }
        sink.write("}");
        return;
    }
    }
}

std::string compact_text(const nlohmann::json& value) {
    std::string out;
    StringSink sink(out);
    write_value(sink, value);
    return out;
}

}  // namespace radaviz::core::json

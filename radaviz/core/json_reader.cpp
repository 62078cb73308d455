#include "radaviz/core/json_reader.hpp"

#include "radaviz/core/json_writer.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace radaviz::core::json {
namespace {

constexpr int max_depth = 256;

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    std::expected<Node, std::string> run() {
        Node root;
        skip_space();
        if (!parse_value(root, 0))
            return std::unexpected(error_);
        skip_space();
        if (pos_ != text_.size()) {
            fail("trailing characters");
            return std::unexpected(error_);
        }
        return root;
    }

private:
    bool fail(std::string_view reason) {
        if (error_.empty()) {
            auto [line, column] = line_column(text_, pos_);
            error_ = fmt::format("{} at line {} column {}", reason, line, column);
        }
        return false;
    }

    void skip_space() {
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                return;
            ++pos_;
        }
    }

    bool parse_value(Node& out, int depth) {
        if (pos_ >= text_.size())
            return fail("EOF while parsing a value");
        out.offset = pos_;
        switch (text_[pos_]) {
        case '{': return parse_object(out, depth);
        case '[': return parse_array(out, depth);
        case '"':
            out.kind = Kind::String;
            return parse_string(out.text);
        case 't': return parse_literal("true", out, Kind::Bool, true);
        case 'f': return parse_literal("false", out, Kind::Bool, false);
        case 'n': return parse_literal("null", out, Kind::Null, false);
        default:
            if (text_[pos_] == '-' || (text_[pos_] >= '0' && text_[pos_] <= '9'))
                return parse_number(out);
            return fail("expected value");
        }
    }

    bool parse_literal(std::string_view word, Node& out, Kind kind, bool value) {
        if (text_.substr(pos_, word.size()) != word)
            return fail("expected ident");
        pos_ += word.size();
        out.kind = kind;
        out.boolean = value;
        return true;
    }

    // The items of an object or array, each read by `parse_item` and separated by commas, up
    // to `close`.
    template <class ParseItem>
    bool parse_items(Node& out, Kind kind, char close, int depth, std::string_view eof_reason,
                     std::string_view expected_reason, ParseItem parse_item) {
        if (depth >= max_depth)
            return fail("recursion limit exceeded");
        out.kind = kind;
        ++pos_;
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == close) {
            ++pos_;
            return true;
        }
        for (;;) {
            skip_space();
            if (!parse_item())
                return false;
            skip_space();
            if (pos_ >= text_.size())
                return fail(eof_reason);
            if (text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (text_[pos_] == close) {
                ++pos_;
                return true;
            }
            return fail(expected_reason);
        }
    }

    bool parse_object(Node& out, int depth) {
        return parse_items(out, Kind::Object, '}', depth, "EOF while parsing an object", "expected `,` or `}`", [&] {
            if (pos_ >= text_.size())
                return fail("EOF while parsing an object");
            if (text_[pos_] != '"')
                return fail("key must be a string");
            std::string key;
            if (!parse_string(key))
                return false;
            skip_space();
            if (pos_ >= text_.size())
                return fail("EOF while parsing an object");
            if (text_[pos_] != ':')
                return fail("expected `:`");
            ++pos_;
            skip_space();
            out.keys.push_back(std::move(key));
            out.items.emplace_back();
            return parse_value(out.items.back(), depth + 1);
        });
    }

    bool parse_array(Node& out, int depth) {
        return parse_items(out, Kind::Array, ']', depth, "EOF while parsing a list", "expected `,` or `]`", [&] {
            out.items.emplace_back();
            return parse_value(out.items.back(), depth + 1);
        });
    }

    bool parse_hex4(unsigned& value) {
        if (pos_ + 4 > text_.size())
            return fail("EOF while parsing a string");
        value = 0;
        for (int i = 0; i < 4; ++i) {
            char c = text_[pos_++];
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value |= unsigned(c - 'A' + 10);
            else
                return fail("invalid escape");
        }
        return true;
    }

    static void append_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out.push_back(char(cp));
        } else if (cp < 0x800) {
            out.push_back(char(0xC0 | (cp >> 6)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(char(0xE0 | (cp >> 12)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (cp >> 18)));
            out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        }
    }

    bool parse_string(std::string& out) {
        ++pos_;  // opening quote
        for (;;) {
            std::size_t run_start = pos_;
            while (pos_ < text_.size()) {
                auto c = static_cast<unsigned char>(text_[pos_]);
                if (c == '"' || c == '\\' || c < 0x20)
                    break;
                if (c < 0x80) {
                    ++pos_;
                    continue;
                }
                std::size_t length = utf8_sequence_length(text_, pos_);
                if (length == 0)
                    return fail("invalid unicode code point");
                pos_ += length;
            }
            out.append(text_.substr(run_start, pos_ - run_start));
            if (pos_ >= text_.size())
                return fail("EOF while parsing a string");
            char c = text_[pos_];
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c != '\\')
                return fail("control character (\\u0000-\\u001F) found while parsing a string");
            ++pos_;
            if (pos_ >= text_.size())
                return fail("EOF while parsing a string");
            char escape = text_[pos_++];
            switch (escape) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                unsigned cp = 0;
                if (!parse_hex4(cp))
                    return false;
                if (cp >= 0xDC00 && cp <= 0xDFFF)
                    return fail("lone leading surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (text_.substr(pos_, 2) != "\\u")
                        return fail("unexpected end of hex escape");
                    pos_ += 2;
                    unsigned low = 0;
                    if (!parse_hex4(low))
                        return false;
                    if (low < 0xDC00 || low > 0xDFFF)
                        return fail("lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default:
                --pos_;
                return fail("invalid escape");
            }
        }
    }

    // Moves past a run of decimal digits; false when there is none.
    bool skip_digits() {
        std::size_t first = pos_;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
            ++pos_;
        return pos_ != first;
    }

    bool parse_number(Node& out) {
        std::size_t start = pos_;
        bool negative = false;
        if (text_[pos_] == '-') {
            negative = true;
            ++pos_;
        }
        if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9')
            return fail("invalid number");
        if (text_[pos_] == '0') {
            ++pos_;
            if (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
                return fail("invalid number");
        } else {
            skip_digits();
        }
        bool integral = true;
        if (pos_ < text_.size() && text_[pos_] == '.') {
            integral = false;
            ++pos_;
            if (!skip_digits())
                return fail("invalid number");
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            integral = false;
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-'))
                ++pos_;
            if (!skip_digits())
                return fail("invalid number");
        }
        const char* first = text_.data() + start;
        const char* last = text_.data() + pos_;
        if (integral) {
            if (negative) {
                std::int64_t value = 0;
                auto [ptr, ec] = std::from_chars(first, last, value);
                if (ec == std::errc() && ptr == last) {
                    if (value == 0) {
                        out.kind = Kind::Unsigned;
                        out.unsigned_value = 0;
                    } else {
                        out.kind = Kind::Signed;
                        out.signed_value = value;
                    }
                    return true;
                }
            } else {
                std::uint64_t value = 0;
                auto [ptr, ec] = std::from_chars(first, last, value);
                if (ec == std::errc() && ptr == last) {
                    out.kind = Kind::Unsigned;
                    out.unsigned_value = value;
                    return true;
                }
            }
        }
        double value = 0;
        auto [ptr, ec] = std::from_chars(first, last, value);
        if (ec == std::errc::result_out_of_range) {
            // Underflow reads as zero; overflow is an error.
            value = std::strtod(std::string(first, last).c_str(), nullptr);
            ec = std::errc();
        }
        if (ptr != last || ec != std::errc() || !std::isfinite(value)) {
            pos_ = start;
            return fail("number out of range");
        }
        out.kind = Kind::Float;
        out.float_value = value;
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::string error_;
};

std::string quote(std::string_view text) {
    std::string out;
    write_string(out, text);
    return out;
}

}  // namespace

const Node* Node::find(std::string_view key) const {
    if (kind != Kind::Object)
        return nullptr;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == key)
            return &items[i];
    }
    return nullptr;
}

std::expected<Node, std::string> parse(std::string_view text) {
    return Parser(text).run();
}

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return {line, offset - line_start + 1};
}

std::string with_position(const ReadError& error, std::string_view text) {
    auto [line, column] = line_column(text, error.offset);
    return fmt::format("{} at line {} column {}", error.message, line, column);
}

std::string describe(const Node& node) {
    switch (node.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return node.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Signed: return fmt::format("integer `{}`", node.signed_value);
    case Kind::Unsigned: return fmt::format("integer `{}`", node.unsigned_value);
    case Kind::Float: {
        std::string number;
        write_double(number, node.float_value);
        return fmt::format("floating point `{}`", number);
    }
    case Kind::String: return "string " + quote(node.text);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
    }
    return "value";
}

ReadError invalid_type(const Node& node, std::string_view expected) {
    return {fmt::format("invalid type: {}, expected {}", describe(node), expected), node.offset};
}

ReadError invalid_value(const Node& node, std::string_view expected) {
    return {fmt::format("invalid value: {}, expected {}", describe(node), expected), node.offset};
}

ReadError invalid_length(std::size_t count, std::string_view expected, std::size_t offset) {
    return {fmt::format("invalid length {}, expected {}", count, expected), offset};
}

ReadError missing_field(std::string_view name, std::size_t offset) {
    return {fmt::format("missing field `{}`", name), offset};
}

ReadError duplicate_field(std::string_view name, std::size_t offset) {
    return {fmt::format("duplicate field `{}`", name), offset};
}

ReadError unknown_variant(std::string_view text, std::span<const std::string_view> allowed, std::size_t offset) {
    std::string expected;
    if (allowed.empty()) {
        expected = "there are no variants";
    } else if (allowed.size() == 1) {
        expected = fmt::format("expected `{}`", allowed[0]);
    } else if (allowed.size() == 2) {
        expected = fmt::format("expected `{}` or `{}`", allowed[0], allowed[1]);
    } else {
        expected = "expected one of ";
        for (std::size_t i = 0; i < allowed.size(); ++i) {
            if (i > 0)
                expected += ", ";
            expected += fmt::format("`{}`", allowed[i]);
        }
    }
    return {fmt::format("unknown variant `{}`, {}", text, expected), offset};
}

Read<std::string> read_string(const Node& node) {
    if (!node.is_string())
        return std::unexpected(invalid_type(node, "a string"));
    return node.text;
}

Read<bool> read_bool(const Node& node) {
    if (node.kind != Kind::Bool)
        return std::unexpected(invalid_type(node, "a boolean"));
    return node.boolean;
}

namespace {

template <class T>
Read<T> read_unsigned(const Node& node, std::string_view name) {
    if (node.kind == Kind::Unsigned) {
        if (node.unsigned_value > std::numeric_limits<T>::max())
            return std::unexpected(invalid_value(node, name));
        return static_cast<T>(node.unsigned_value);
    }
    if (node.kind == Kind::Signed)
        return std::unexpected(invalid_value(node, name));
    return std::unexpected(invalid_type(node, name));
}

}  // namespace

Read<std::uint64_t> read_u64(const Node& node) {
    return read_unsigned<std::uint64_t>(node, "u64");
}
Read<std::uint32_t> read_u32(const Node& node) {
    return read_unsigned<std::uint32_t>(node, "u32");
}
Read<std::uint16_t> read_u16(const Node& node) {
    return read_unsigned<std::uint16_t>(node, "u16");
}
Read<std::uint8_t> read_u8(const Node& node) {
    return read_unsigned<std::uint8_t>(node, "u8");
}

namespace {

template <class T>
Read<T> read_floating(const Node& node, std::string_view name) {
    switch (node.kind) {
    case Kind::Unsigned: return static_cast<T>(node.unsigned_value);
    case Kind::Signed: return static_cast<T>(node.signed_value);
    case Kind::Float: return static_cast<T>(node.float_value);
    default: return std::unexpected(invalid_type(node, name));
    }
}

}  // namespace

Read<double> read_f64(const Node& node) {
    return read_floating<double>(node, "f64");
}

Read<float> read_f32(const Node& node) {
    return read_floating<float>(node, "f32");
}

Read<std::vector<std::string>> read_string_list(const Node& node) {
    return read_list<std::string>(node, read_string);
}

Read<std::set<std::string>> read_string_set(const Node& node) {
    auto list = read_string_list(node);
    if (!list)
        return std::unexpected(std::move(list).error());
    return std::set<std::string>(std::make_move_iterator(list->begin()), std::make_move_iterator(list->end()));
}

Read<std::map<std::string, std::string>> read_string_map(const Node& node) {
    return read_map<std::string>(node, read_string);
}

Read<std::size_t> read_variant_index(const Node& node, std::span<const std::string_view> names, VariantForm form,
                                     std::string_view expected) {
    const std::string* name = nullptr;
    if (node.is_string())
        name = &node.text;
    else if (form == VariantForm::NameOrUnitObject && node.is_object() && node.items.size() == 1 &&
             node.items[0].is_null())
        name = &node.keys[0];
    else
        return std::unexpected(invalid_type(node, expected));
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == *name)
            return i;
    }
    return std::unexpected(unknown_variant(*name, names, node.offset));
}

Read<const Node*> find_type_tag(const Node& node, std::string_view expected, TagForm form) {
    if (node.is_array() && form == TagForm::ObjectOrArray) {
        if (node.items.empty())
            return std::unexpected(missing_field("type", node.offset));
        return &node.items.front();
    }
    if (!node.is_object())
        return std::unexpected(invalid_type(node, expected));
    const Node* tag = nullptr;
    for (std::size_t i = 0; i < node.keys.size(); ++i) {
        if (node.keys[i] != "type")
            continue;
        if (tag != nullptr)
            return std::unexpected(duplicate_field("type", node.items[i].offset));
        tag = &node.items[i];
    }
    if (tag == nullptr)
        return std::unexpected(missing_field("type", node.offset));
    return tag;
}

nlohmann::json to_value(const Node& node) {
    switch (node.kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return node.boolean;
    case Kind::Signed: return node.signed_value;
    case Kind::Unsigned: return node.unsigned_value;
    case Kind::Float: return node.float_value;
    case Kind::String: return node.text;
    case Kind::Array: {
        nlohmann::json out = nlohmann::json::array();
        auto& array = out.get_ref<nlohmann::json::array_t&>();
        array.reserve(node.items.size());
        for (const Node& item : node.items)
            array.push_back(to_value(item));
        return out;
    }
    case Kind::Object: {
        nlohmann::json out = nlohmann::json::object();
        auto& object = out.get_ref<nlohmann::json::object_t&>();
        for (std::size_t i = 0; i < node.items.size(); ++i)
            object.insert_or_assign(node.keys[i], to_value(node.items[i]));
        return out;
    }
    }
    return nullptr;
}

Read<nlohmann::json> read_any(const Node& node) {
    return to_value(node);
}

namespace {

template <class J>
Node from_any_value(const J& value) {
    Node node;
    switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: node.kind = Kind::Null; break;
    case nlohmann::json::value_t::boolean:
        node.kind = Kind::Bool;
        node.boolean = value.template get<bool>();
        break;
    case nlohmann::json::value_t::number_integer: {
        auto number = value.template get<std::int64_t>();
        if (number < 0) {
            node.kind = Kind::Signed;
            node.signed_value = number;
        } else {
            node.kind = Kind::Unsigned;
            node.unsigned_value = static_cast<std::uint64_t>(number);
        }
        break;
    }
    case nlohmann::json::value_t::number_unsigned:
        node.kind = Kind::Unsigned;
        node.unsigned_value = value.template get<std::uint64_t>();
        break;
    case nlohmann::json::value_t::number_float:
        node.kind = Kind::Float;
        node.float_value = value.template get<double>();
        break;
    case nlohmann::json::value_t::string:
        node.kind = Kind::String;
        node.text = value.template get_ref<const std::string&>();
        break;
    case nlohmann::json::value_t::array:
        node.kind = Kind::Array;
        for (const auto& item : value)
            node.items.push_back(from_any_value(item));
        break;
    case nlohmann::json::value_t::object:
        node.kind = Kind::Object;
        for (auto it = value.begin(); it != value.end(); ++it) {
            node.keys.push_back(it.key());
            node.items.push_back(from_any_value(it.value()));
        }
        break;
    case nlohmann::json::value_t::binary: node.kind = Kind::Null; break;
    }
    return node;
}

}  // namespace

Node from_value(const nlohmann::json& value) {
    return from_any_value(value);
}

Node from_value(const nlohmann::ordered_json& value) {
    return from_any_value(value);
}

}  // namespace radaviz::core::json

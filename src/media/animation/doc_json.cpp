#include "media/animation/doc_json.hpp"

#include <fmt/format.h>

#include <charconv>

namespace rudevezivi::media::animation {
namespace {

constexpr int kMaxDepth = 128;

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    DocNode document() {
        skip_ws();
        DocNode root;
        value(root, 0);
        skip_ws();
        if (pos_ != text_.size())
            fail("trailing characters");
        return root;
    }

private:
    [[noreturn]] void fail(const std::string& message) { throw DocError(message, pos_); }

    void skip_ws() {
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                return;
            ++pos_;
        }
    }

    char peek() {
        if (pos_ >= text_.size())
            fail("EOF while parsing a value");
        return text_[pos_];
    }

    void expect_word(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word)
            fail("expected ident");
        pos_ += word.size();
    }

    void value(DocNode& node, int depth) {
        if (depth > kMaxDepth)
            fail("recursion limit exceeded");
        node.offset = pos_;
        switch (peek()) {
        case 'n': expect_word("null"); break;
        case 't':
            expect_word("true");
            node.type = DocNode::Type::Bool;
            node.boolean = true;
            break;
        case 'f':
            expect_word("false");
            node.type = DocNode::Type::Bool;
            break;
        case '"':
            node.type = DocNode::Type::String;
            string(node.text);
            break;
        case '[': array(node, depth); break;
        case '{': object(node, depth); break;
        default:
            if (peek() == '-' || (peek() >= '0' && peek() <= '9'))
                number(node);
            else
                fail("expected value");
        }
    }

    // Children are gathered in a list kept per depth, then moved once into a vector of their
    // exact size: no regrowth of the node's own vector.
    // Sized up front: a deeper level must not move the list a shallower one is filling.
    template <class T>
    static std::vector<T>& scratch(std::vector<std::vector<T>>& lists, int depth) {
        if (lists.empty())
            lists.resize(kMaxDepth + 1);
        return lists[static_cast<std::size_t>(depth)];
    }

    template <class T>
    static void take(std::vector<T>& gathered, std::vector<T>& into) {
        into.reserve(gathered.size());
        for (auto& item : gathered)
            into.push_back(std::move(item));
        gathered.clear();
    }

    void array(DocNode& node, int depth) {
        node.type = DocNode::Type::Array;
        ++pos_;
        skip_ws();
        if (peek() == ']') {
            ++pos_;
            return;
        }
        auto& items = scratch(item_lists_, depth);
        items.clear();
        for (;;) {
            skip_ws();
            value(items.emplace_back(), depth + 1);
            skip_ws();
            char c = peek();
            ++pos_;
            if (c == ']')
                break;
            if (c != ',') {
                --pos_;
                fail("expected `,` or `]`");
            }
        }
        take(items, node.items);
    }

    void object(DocNode& node, int depth) {
        node.type = DocNode::Type::Object;
        ++pos_;
        skip_ws();
        if (peek() == '}') {
            ++pos_;
            return;
        }
        auto& members = scratch(member_lists_, depth);
        members.clear();
        for (;;) {
            skip_ws();
            if (peek() != '"')
                fail("key must be a string");
            auto& member = members.emplace_back();
            string(member.first);
            skip_ws();
            if (peek() != ':')
                fail("expected `:`");
            ++pos_;
            skip_ws();
            value(member.second, depth + 1);
            skip_ws();
            char c = peek();
            ++pos_;
            if (c == '}')
                break;
            if (c != ',') {
                --pos_;
                fail("expected `,` or `}`");
            }
        }
        take(members, node.members);
    }

    void number(DocNode& node) {
        const std::size_t start = pos_;
        bool negative = false;
        if (text_[pos_] == '-') {
            negative = true;
            ++pos_;
        }
        auto digits = [&] {
            std::size_t from = pos_;
            while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
                ++pos_;
            return pos_ - from;
        };
        const std::size_t int_start = pos_;
        if (digits() == 0)
            fail("invalid number");
        if (text_[int_start] == '0' && pos_ - int_start > 1)
            fail("invalid number");
        bool is_float = false;
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            if (digits() == 0)
                fail("invalid number");
            is_float = true;
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-'))
                ++pos_;
            if (digits() == 0)
                fail("invalid number");
            is_float = true;
        }
        const std::string_view literal = text_.substr(start, pos_ - start);
        if (!is_float) {
            if (negative) {
                std::int64_t v = 0;
                auto [p, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
                if (ec == std::errc() && p == literal.data() + literal.size()) {
                    node.type = DocNode::Type::Int;
                    node.int_value = v;
                    return;
                }
            } else {
                std::uint64_t v = 0;
                auto [p, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
                if (ec == std::errc() && p == literal.data() + literal.size()) {
                    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                        node.type = DocNode::Type::Int;
                        node.int_value = static_cast<std::int64_t>(v);
                    } else {
                        node.type = DocNode::Type::UInt;
                        node.uint_value = v;
                    }
                    return;
                }
            }
        }
        double d = 0;
        auto [p, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), d);
        if (ec == std::errc::result_out_of_range) {
            pos_ = start;
            fail("number out of range");
        }
        if (ec != std::errc() || p != literal.data() + literal.size()) {
            pos_ = start;
            fail("invalid number");
        }
        node.type = DocNode::Type::Float;
        node.float_value = d;
    }

    unsigned hex4() {
        if (pos_ + 4 > text_.size())
            fail("EOF while parsing a string");
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = text_[pos_++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<unsigned>(c - 'A' + 10);
            else
                fail("invalid escape");
        }
        return v;
    }

    static void append_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // The length of the valid UTF-8 sequence starting at `at` (a byte of 0x80 or above).
    std::size_t utf8_width(std::size_t at) {
        const auto lead = static_cast<unsigned char>(text_[at]);
        int extra = lead >= 0xF0 && lead <= 0xF4 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 && lead < 0xE0 ? 1 : -1;
        if (extra < 0 || at + static_cast<std::size_t>(extra) >= text_.size()) {
            pos_ = at;
            fail("invalid unicode code point");
        }
        unsigned cp = lead & (extra == 1 ? 0x1F : extra == 2 ? 0x0F : 0x07);
        for (int i = 1; i <= extra; ++i) {
            const auto c = static_cast<unsigned char>(text_[at + static_cast<std::size_t>(i)]);
            if ((c & 0xC0) != 0x80) {
                pos_ = at;
                fail("invalid unicode code point");
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        const bool overlong_or_surrogate = extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF));
        const bool out_of_range = extra == 3 && (cp < 0x10000 || cp > 0x10FFFF);
        if (overlong_or_surrogate || out_of_range) {
            pos_ = at;
            fail("invalid unicode code point");
        }
        return static_cast<std::size_t>(extra) + 1;
    }

    // The first byte at or after `from` that is not plain printable ASCII: a control character,
    // quote, backslash or the start of a multi-byte sequence; eight bytes at a time.
    std::size_t ascii_run_end(std::size_t from) const {
        constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
        std::size_t i = from;
        for (; i + 8 <= text_.size(); i += 8) {
            std::uint64_t word;
            std::memcpy(&word, text_.data() + i, 8);
            const std::uint64_t quote = word ^ (ones * '"');
            const std::uint64_t slash = word ^ (ones * '\\');
            if ((((word - ones * 0x20) & ~word) | ((quote - ones) & ~quote) | ((slash - ones) & ~slash) | word) &
                highs)
                break;
        }
        return i;
    }

    void string(std::string& out) {
        ++pos_;  // opening quote
        for (;;) {
            // A run of bytes taken as they are: plain ASCII and checked UTF-8 sequences.
            std::size_t end = pos_;
            while (end < text_.size()) {
                end = ascii_run_end(end);
                unsigned char d = 0;
                while (end < text_.size()) {
                    d = static_cast<unsigned char>(text_[end]);
                    if (d == '"' || d == '\\' || d < 0x20 || d >= 0x80)
                        break;
                    ++end;
                }
                if (end >= text_.size() || d < 0x80)
                    break;
                end += utf8_width(end);
            }
            out.append(text_.data() + pos_, end - pos_);
            pos_ = end;
            if (pos_ >= text_.size())
                fail("EOF while parsing a string");
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') {
                ++pos_;
                return;
            }
            if (c < 0x20)
                fail("control character (\\u0000-\\u001F) found while parsing a string");
            ++pos_;  // backslash
            char e = peek();
            ++pos_;
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned cp = hex4();
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (text_.substr(pos_, 2) != "\\u")
                        fail("lone leading surrogate in hex escape");
                    pos_ += 2;
                    unsigned low = hex4();
                    if (low < 0xDC00 || low > 0xDFFF)
                        fail("lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    fail("lone trailing surrogate in hex escape");
                }
                append_utf8(out, cp);
                break;
            }
            default: --pos_; fail("invalid escape");
            }
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::vector<std::vector<DocNode>> item_lists_;
    std::vector<std::vector<std::pair<std::string, DocNode>>> member_lists_;
};

}  // namespace

DocNode parse_doc(std::string_view text) {
    return Parser(text).document();
}

DocNode doc_from_value(const Value& value) {
    DocNode node;
    switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: break;
    case Value::value_t::boolean:
        node.type = DocNode::Type::Bool;
        node.boolean = value.get<bool>();
        break;
    case Value::value_t::number_integer:
        node.type = DocNode::Type::Int;
        node.int_value = value.get<std::int64_t>();
        break;
    case Value::value_t::number_unsigned: {
        auto u = value.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            node.type = DocNode::Type::Int;
            node.int_value = static_cast<std::int64_t>(u);
        } else {
            node.type = DocNode::Type::UInt;
            node.uint_value = u;
        }
        break;
    }
    case Value::value_t::number_float:
        node.type = DocNode::Type::Float;
        node.float_value = value.get<double>();
        break;
    case Value::value_t::string:
        node.type = DocNode::Type::String;
        node.text = value.get_ref<const std::string&>();
        break;
    case Value::value_t::array:
        node.type = DocNode::Type::Array;
        node.items.reserve(value.size());
        for (const auto& item : value)
            node.items.push_back(doc_from_value(item));
        break;
    case Value::value_t::object:
        node.type = DocNode::Type::Object;
        node.members.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it)
            node.members.emplace_back(it.key(), doc_from_value(it.value()));
        break;
    case Value::value_t::binary: break;
    }
    return node;
}

Value value_from_doc(const DocNode& node) {
    switch (node.type) {
    case DocNode::Type::Null: return nullptr;
    case DocNode::Type::Bool: return node.boolean;
    case DocNode::Type::Int: return node.int_value;
    case DocNode::Type::UInt: return node.uint_value;
    case DocNode::Type::Float: return node.float_value;
    case DocNode::Type::String: return node.text;
    case DocNode::Type::Array: {
        Value out = Value::array();
        out.get_ref<Value::array_t&>().reserve(node.items.size());
        for (const auto& item : node.items)
            out.push_back(value_from_doc(item));
        return out;
    }
    case DocNode::Type::Object: {
        Value out = Value::object();
        for (const auto& [key, member] : node.members)
            out[key] = value_from_doc(member);  // a repeated key keeps its last value
        return out;
    }
    }
    return nullptr;
}

Value value_from_doc(DocNode&& node) {
    switch (node.type) {
    case DocNode::Type::String: return std::move(node.text);
    case DocNode::Type::Array: {
        Value out = Value::array();
        auto& items = out.get_ref<Value::array_t&>();
        items.reserve(node.items.size());
        for (auto& item : node.items)
            items.push_back(value_from_doc(std::move(item)));
        return out;
    }
    case DocNode::Type::Object: {
        Value out = Value::object();
        auto& members = out.get_ref<Value::object_t&>();
        for (auto& [key, member] : node.members)
            members.insert_or_assign(std::move(key), value_from_doc(std::move(member)));
        return out;
    }
    default: return value_from_doc(static_cast<const DocNode&>(node));
    }
}

std::string describe(const DocNode& node) {
    switch (node.type) {
    case DocNode::Type::Null: return "null";
    case DocNode::Type::Bool: return fmt::format("boolean `{}`", node.boolean);
    case DocNode::Type::Int: return fmt::format("integer `{}`", node.int_value);
    case DocNode::Type::UInt: return fmt::format("integer `{}`", node.uint_value);
    case DocNode::Type::Float: return fmt::format("floating point `{}`", node.float_value);
    case DocNode::Type::String: return fmt::format("string {}", Value(node.text).dump());
    case DocNode::Type::Array: return "sequence";
    case DocNode::Type::Object: return "map";
    }
    return "value";
}

std::string locate(std::string_view text, const DocError& error) {
    if (error.offset == DocNode::kNoOffset)
        return error.what();
    std::size_t line = 1, column = 0;
    const std::size_t end = std::min(error.offset, text.size());
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return fmt::format("{} at line {} column {}", error.what(), line, column + 1);
}

}  // namespace rudevezivi::media::animation

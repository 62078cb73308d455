#include "radaviz/api/tool_json.hpp"

#include <optional>
#include <vector>

namespace radaviz::api::tool_json {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string kind_name(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::array: return "an array";
    default: return "a number";
    }
}

std::expected<nlohmann::json, std::string> as_object(nlohmann::json value) {
    if (value.is_object())
        return value;
    return std::unexpected("expected a JSON object, got " + kind_name(value));
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The repaired text, or nothing when the input cannot be repaired.
std::optional<std::string> repair(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 8);
    std::vector<char> closers;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!in_string) {
            if (c == '"') {
                out.push_back(c);
                in_string = true;
            } else if (c == '{' || c == '[') {
                out.push_back(c);
                closers.push_back(c == '{' ? '}' : ']');
            } else if (c == '}' || c == ']') {
                strip_trailing_comma(out);
                if (closers.empty() || closers.back() != c)
                    return std::nullopt;
                closers.pop_back();
                out.push_back(c);
            } else {
                out.push_back(c);
            }
            continue;
        }
        const auto u = static_cast<unsigned char>(c);
        if (c == '"') {
            out.push_back(c);
            in_string = false;
        } else if (c == '\b') {
            out += "\\b";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\f') {
            out += "\\f";
        } else if (c == '\r') {
            out += "\\r";
        } else if (u < 0x20) {
            out += "\\u00";
            out.push_back(hex[u >> 4]);
            out.push_back(hex[u & 0xF]);
        } else if (c == '\\') {
            if (i + 1 >= text.size()) {
                out += "\\\\";
                break;
            }
            const char next = text[i + 1];
            if (next == '"' || next == '/' || next == '\\' || next == 'b' || next == 'f' || next == 'n' ||
                next == 'r' || next == 't') {
                out.push_back('\\');
                out.push_back(next);
                ++i;
            } else if (next == 'u' && i + 5 < text.size() && is_hex(text[i + 2]) && is_hex(text[i + 3]) && is_hex(text[i + 4]) && is_hex(text[i + 5])) {
                out.append(text.substr(i, 6));
                i += 5;
            } else {
                out += "\\\\";  // the next character is handled as an ordinary one
            }
        } else {
            out.push_back(c);
        }
    }
    if (in_string)
        return std::nullopt;
    if (!closers.empty()) {
        if (closers.size() > 4)
            return std::nullopt;
        std::string_view body = out;
        while (!body.empty() && is_space(body.back()))
            body.remove_suffix(1);
        if (!body.empty() && body.back() == ':')
            return std::nullopt;
        strip_trailing_comma(out);
        for (auto it = closers.rbegin(); it != closers.rend(); ++it)
            out.push_back(*it);
    }
    return out;
}

}  // namespace

void strip_trailing_comma(std::string& text) {
    std::size_t end = text.size();
    while (end > 0 && is_space(text[end - 1]))
        --end;
    if (end > 0 && text[end - 1] == ',')
        text.resize(end - 1);
}

std::expected<nlohmann::json, std::string> parse_tool_input(std::string_view text) {
    const std::string_view trimmed = trim(text);
    if (trimmed.empty())
        return nlohmann::json::object();
    std::string first_error;
    try {
        return as_object(nlohmann::json::parse(trimmed));
    } catch (const nlohmann::json::exception& error) {
        first_error = error.what();
    }
    auto repaired = repair(trimmed);
    if (!repaired || *repaired == trimmed)
        return std::unexpected(first_error);
    try {
        return as_object(nlohmann::json::parse(*repaired));
    } catch (const nlohmann::json::exception&) {
        return std::unexpected(first_error);
    }
}

}  // namespace radaviz::api::tool_json

#include "radaviz/schema_dialect/rejection.hpp"

#include <algorithm>

namespace radaviz::schema_dialect::rejection {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_spaces(std::string_view text) {
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

std::optional<std::string> clean(std::string_view inner) {
    inner = trim_spaces(inner);
    while (!inner.empty() && inner.front() == '\\')
        inner.remove_prefix(1);
    while (!inner.empty() && inner.back() == '\\')
        inner.remove_suffix(1);
    inner = trim_spaces(inner);
    if (inner.empty())
        return std::nullopt;
    return std::string(inner);
}

bool has(std::string_view text, std::string_view phrase) { return text.find(phrase) != std::string_view::npos; }

}  // namespace

std::optional<std::string> extract_quoted_after(std::string_view text, std::string_view marker) {
    const auto at = text.find(marker);
    if (at == std::string_view::npos)
        return std::nullopt;
    const auto open = text.find_first_of("\"'", at + marker.size());
    if (open == std::string_view::npos)
        return std::nullopt;
    const auto close = text.find(text[open], open + 1);
    if (close == std::string_view::npos)
        return std::nullopt;
    return clean(text.substr(open + 1, close - open - 1));
}

std::optional<std::string> extract_quoted_before(std::string_view text, std::string_view marker) {
    const auto at = text.find(marker);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view before = text.substr(0, at);
    while (!before.empty() && is_space(before.back()))
        before.remove_suffix(1);
    const auto close = before.find_last_of("\"'");
    if (close == std::string_view::npos || close == 0)
        return std::nullopt;
    const auto open = before.rfind(before[close], close - 1);
    if (open == std::string_view::npos)
        return std::nullopt;
    return clean(before.substr(open + 1, close - open - 1));
}

std::optional<SchemaRejection> classify(std::string_view error) {
    SchemaRejection out;
    out.tool = extract_quoted_after(error, "for function");
    if (has(error, "Cannot find field")) {
        std::size_t from = 0;
        while (true) {
            const auto at = error.find("Unknown name", from);
            if (at == std::string_view::npos)
                break;
            if (auto name = extract_quoted_after(error.substr(at), "Unknown name");
                name && std::ranges::find(out.keywords, *name) == out.keywords.end())
                out.keywords.push_back(std::move(*name));
            from = at + 1;
        }
        if (!out.keywords.empty())
            return out;
    }
    if (auto format = extract_quoted_before(error, "is not a valid format")) {
        out.format = std::move(format);
        return out;
    }
    if (auto keyword = extract_quoted_before(error, "is not permitted")) {
        out.keywords.push_back(std::move(*keyword));
        return out;
    }
    if (has(error, "are not defined in the schema properties")) {
        out.keywords.push_back("required");
        return out;
    }
    if (has(error, "must have a 'type' key") || has(error, "is not of type"))
        return out;
    if (has(error, "does not support oneOf, allOf, or anyOf") ||
        (has(error, "input_schema") && has(error, "JSON Schema draft 2020-12"))) {
        out.keywords.push_back("anyOf");
        return out;
    }
    return std::nullopt;
}

bool is_schema_error(std::string_view error) {
    if (classify(error))
        return true;
    std::string lowered(error);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return has(lowered, "invalid_function_parameters") || has(lowered, "invalid schema for function") ||
           (has(lowered, "function_declarations") && has(lowered, "invalid"));
}

}  // namespace radaviz::schema_dialect::rejection

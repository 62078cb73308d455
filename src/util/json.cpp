#include "util/json.hpp"

#include "util/text.hpp"

#include <fmt/format.h>

namespace rudevezivi::util {
namespace {

// Line and column (1-based, column in characters) of a byte offset into `text`.
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return {line, count_chars(text.substr(line_start, offset - line_start)) + 1};
}

bool ends_token(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ':' || c == '[' || c == ']' ||
           c == '{' || c == '}' || c == '"';
}

// The lexer reports a bad literal or number where it stopped reading, which is often the white space
// after it, even on the next line; point at the start of the token instead.
std::size_t token_start(std::string_view text, std::size_t offset, std::string_view reason) {
    if (reason.find("invalid literal") == std::string_view::npos &&
        reason.find("invalid number") == std::string_view::npos)
        return offset;
    offset = std::min(offset, text.size());
    while (offset > 0 && !ends_token(text[offset - 1]))
        --offset;
    return offset;
}

// nlohmann's message starts with "[json.exception.parse_error.101] parse error at line 1, column 2: ";
// keep only the reason after the last ": " prefix it builds.
std::string parse_reason(const char* what) {
    std::string_view text(what);
    if (auto pos = text.find(": "); pos != std::string_view::npos && text.starts_with("[json.exception"))
        text.remove_prefix(pos + 2);
    return std::string(text);
}

const char* type_name(const Json& value) {
    return value.type_name();
}

Result<const Json*> field(const Json& object, std::string_view key) {
    if (!object.is_object())
        return fail(fmt::format("{}: parent is {}, not an object", key, type_name(object)));
    auto it = object.find(key);
    if (it == object.end())
        return fail(fmt::format("{}: missing", key));
    return &*it;
}

template <class T, class Read>
Result<std::optional<T>> read_optional(const Json& object, std::string_view key, Read read) {
    if (!object.is_object())
        return fail(fmt::format("{}: parent is {}, not an object", key, type_name(object)));
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::optional<T>{};
    auto value = RDZ_TRY(read(object, key));
    return std::optional<T>{std::move(value)};
}

}  // namespace

std::optional<std::size_t> json_depth_overflow(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return i;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::nullopt;
}

Result<void> check_json_depth(std::string_view text) {
    if (json_depth_overflow(text))
        return fail(fmt::format("nesting deeper than {} levels", max_json_depth));
    return {};
}

Result<Json> parse_json(std::string_view text) {
    if (auto deep = json_depth_overflow(text)) {
        auto [line, column] = line_and_column(text, *deep);
        return fail(fmt::format("line {}, column {}: nesting deeper than {} levels", line, column, max_json_depth));
    }
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::parse_error& error) {
        // byte is 1-based and points just past the offending character.
        auto reason = parse_reason(error.what());
        auto offset = token_start(text, error.byte == 0 ? 0 : error.byte - 1, reason);
        auto [line, column] = line_and_column(text, offset);
        return fail(fmt::format("line {}, column {}: {}", line, column, reason));
    } catch (const std::exception& error) {
        return fail(std::string("invalid JSON: ") + error.what());
    }
}

std::string to_pretty_json(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string to_compact_json(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<std::string> read_string(const Json& object, std::string_view key) {
    const Json* value = RDZ_TRY(field(object, key));
    if (!value->is_string())
        return fail(fmt::format("{}: must be a string, found {}", key, type_name(*value)));
    return value->get<std::string>();
}

Result<std::int64_t> read_int(const Json& object, std::string_view key) {
    const Json* value = RDZ_TRY(field(object, key));
    if (value->is_number_integer()) {
        if (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return fail(fmt::format("{}: out of range", key));
        return value->get<std::int64_t>();
    }
    if (value->is_number_float()) {
        double d = value->get<double>();
        if (d > -9.2e18 && d < 9.2e18 && d == static_cast<double>(static_cast<std::int64_t>(d)))
            return static_cast<std::int64_t>(d);
        return fail(fmt::format("{}: must be an integer, found {}", key, d));
    }
    return fail(fmt::format("{}: must be an integer, found {}", key, type_name(*value)));
}

Result<double> read_number(const Json& object, std::string_view key) {
    const Json* value = RDZ_TRY(field(object, key));
    if (!value->is_number())
        return fail(fmt::format("{}: must be a number, found {}", key, type_name(*value)));
    return value->get<double>();
}

Result<bool> read_bool(const Json& object, std::string_view key) {
    const Json* value = RDZ_TRY(field(object, key));
    if (!value->is_boolean())
        return fail(fmt::format("{}: must be true or false, found {}", key, type_name(*value)));
    return value->get<bool>();
}

Result<Json> read_object(const Json& object, std::string_view key) {
    const Json* value = RDZ_TRY(field(object, key));
    if (!value->is_object())
        return fail(fmt::format("{}: must be an object, found {}", key, type_name(*value)));
    return *value;
}

Result<Json> read_array(const Json& object, std::string_view key) {
    const Json* value = RDZ_TRY(field(object, key));
    if (!value->is_array())
        return fail(fmt::format("{}: must be an array, found {}", key, type_name(*value)));
    return *value;
}

Result<std::optional<std::string>> read_optional_string(const Json& object, std::string_view key) {
    return read_optional<std::string>(object, key, read_string);
}

Result<std::optional<std::int64_t>> read_optional_int(const Json& object, std::string_view key) {
    return read_optional<std::int64_t>(object, key, read_int);
}

Result<std::optional<bool>> read_optional_bool(const Json& object, std::string_view key) {
    return read_optional<bool>(object, key, read_bool);
}

std::string json_path(std::string_view parent, std::string_view key) {
    if (parent.empty())
        return std::string(key);
    return fmt::format("{}.{}", parent, key);
}

std::string json_path(std::string_view parent, std::size_t index) {
    return fmt::format("{}[{}]", parent, index);
}

JsonReader::JsonReader(const Json& value, std::string path) : value_(&value), path_(std::move(path)) {}

std::unexpected<std::string> JsonReader::error(std::string_view message) const {
    if (path_.empty())
        return fail(std::string(message));
    return fail(fmt::format("{}: {}", path_, message));
}

Result<JsonReader> JsonReader::field(std::string_view key) const {
    RDZ_TRY_VOID(expect_object());
    auto it = value_->find(key);
    if (it == value_->end())
        return fail(fmt::format("{}: missing", json_path(path_, key)));
    return JsonReader(*it, json_path(path_, key));
}

Result<std::optional<JsonReader>> JsonReader::optional_field(std::string_view key) const {
    RDZ_TRY_VOID(expect_object());
    auto it = value_->find(key);
    if (it == value_->end() || it->is_null())
        return std::optional<JsonReader>{};
    return std::optional<JsonReader>{JsonReader(*it, json_path(path_, key))};
}

Result<JsonReader> JsonReader::at(std::size_t index) const {
    if (!value_->is_array())
        return error(fmt::format("must be an array, found {}", type_name(*value_)));
    if (index >= value_->size())
        return fail(fmt::format("{}: missing (the array has {} elements)", json_path(path_, index), value_->size()));
    return JsonReader((*value_)[index], json_path(path_, index));
}

Result<std::vector<JsonReader>> JsonReader::elements() const {
    if (!value_->is_array())
        return error(fmt::format("must be an array, found {}", type_name(*value_)));
    std::vector<JsonReader> out;
    out.reserve(value_->size());
    for (std::size_t i = 0; i < value_->size(); ++i)
        out.emplace_back((*value_)[i], json_path(path_, i));
    return out;
}

Result<std::string> JsonReader::as_string() const {
    if (!value_->is_string())
        return error(fmt::format("must be a string, found {}", type_name(*value_)));
    return value_->get<std::string>();
}

Result<std::int64_t> JsonReader::as_int() const {
    if (value_->is_number_integer()) {
        if (value_->is_number_unsigned() && value_->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return error("out of range");
        return value_->get<std::int64_t>();
    }
    if (value_->is_number_float()) {
        double d = value_->get<double>();
        if (d > -9.2e18 && d < 9.2e18 && d == static_cast<double>(static_cast<std::int64_t>(d)))
            return static_cast<std::int64_t>(d);
        return error(fmt::format("must be an integer, found {}", d));
    }
    return error(fmt::format("must be an integer, found {}", type_name(*value_)));
}

Result<double> JsonReader::as_number() const {
    if (!value_->is_number())
        return error(fmt::format("must be a number, found {}", type_name(*value_)));
    return value_->get<double>();
}

Result<bool> JsonReader::as_bool() const {
    if (!value_->is_boolean())
        return error(fmt::format("must be true or false, found {}", type_name(*value_)));
    return value_->get<bool>();
}

Result<void> JsonReader::expect_object() const {
    if (!value_->is_object())
        return error(fmt::format("must be an object, found {}", type_name(*value_)));
    return {};
}

Result<std::string> JsonReader::string(std::string_view key) const {
    auto child = RDZ_TRY(field(key));
    return child.as_string();
}

Result<std::int64_t> JsonReader::integer(std::string_view key) const {
    auto child = RDZ_TRY(field(key));
    return child.as_int();
}

Result<bool> JsonReader::boolean(std::string_view key) const {
    auto child = RDZ_TRY(field(key));
    return child.as_bool();
}

Result<std::optional<std::string>> JsonReader::optional_string(std::string_view key) const {
    auto child = RDZ_TRY(optional_field(key));
    if (!child)
        return std::optional<std::string>{};
    auto value = RDZ_TRY(child->as_string());
    return std::optional<std::string>{std::move(value)};
}

}  // namespace rudevezivi::util

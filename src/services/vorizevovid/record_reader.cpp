#include "services/vorizevovid/record_reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

namespace rudevezivi::services::vorizevovid::records {

namespace {
constexpr auto i64_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

std::string describe(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string: return fmt::format("string {}", value.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unit";
    }
}

std::string invalid_type(const Json& value, std::string_view wanted) {
    return fmt::format("invalid type: {}, expected {}", describe(value), wanted);
}
std::string invalid_value(const Json& value, std::string_view wanted) {
    return fmt::format("invalid value: {}, expected {}", describe(value), wanted);
}
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

ReadError read_value(const Json& value, std::string& out) {
    if (!value.is_string())
        return invalid_type(value, "a string");
    out = value.get<std::string>();
    return std::nullopt;
}

ReadError read_value(const Json& value, std::int64_t& out) {
    if (value.is_number_unsigned()) {
        const auto raw = value.get<std::uint64_t>();
        if (raw > i64_max)
            return invalid_value(value, "i64");
        out = static_cast<std::int64_t>(raw);
        return std::nullopt;
    }
    if (value.is_number_integer()) {
        out = value.get<std::int64_t>();
        return std::nullopt;
    }
    return invalid_type(value, "i64");
}

ReadError read_value(const Json& value, std::int32_t& out) {
    if (value.is_number_unsigned()) {
        const auto raw = value.get<std::uint64_t>();
        if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            return invalid_value(value, "i32");
        out = static_cast<std::int32_t>(raw);
        return std::nullopt;
    }
    if (value.is_number_integer()) {
        const auto raw = value.get<std::int64_t>();
        if (raw < std::numeric_limits<std::int32_t>::min() || raw > std::numeric_limits<std::int32_t>::max())
            return invalid_value(value, "i32");
        out = static_cast<std::int32_t>(raw);
        return std::nullopt;
    }
    return invalid_type(value, "i32");
}

ReadError read_value(const Json& value, bool& out) {
    if (!value.is_boolean())
        return invalid_type(value, "a boolean");
    out = value.get<bool>();
    return std::nullopt;
}

ReadError read_value(const Json& value, Json& out) {
    out = value;
    return std::nullopt;
}

util::Result<std::string> deserialize_string_or_number(const Json& value) {
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_number())
        return value.dump();
    return util::fail("expected string or number");
}

ReadError read_string_or_number(const Json& value, std::string& out) {
    auto text = deserialize_string_or_number(value);
    if (!text)
        return text.error();
    out = std::move(*text);
    return std::nullopt;
}

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

const Json* member(const Json* value, std::string_view key) {
    if (!value || !value->is_object())
        return nullptr;
    auto it = value->find(key);
    return it == value->end() ? nullptr : &*it;
}

const Json* path(const Json* value, std::initializer_list<std::string_view> keys) {
    for (auto key : keys) {
        value = member(value, key);
        if (!value)
            return nullptr;
    }
    return value;
}

std::optional<std::string> text_at(const Json* value) {
    if (!value || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::int64_t> count_at(const Json* value) {
    if (!value)
        return std::nullopt;
    if (value->is_number_integer() && !value->is_number_unsigned())
        return value->get<std::int64_t>();
    if (value->is_number_unsigned() && value->get<std::uint64_t>() <= i64_max)
        return static_cast<std::int64_t>(value->get<std::uint64_t>());
    return std::nullopt;
}

std::optional<bool> flag_at(const Json* value) {
    if (!value || !value->is_boolean())
        return std::nullopt;
    return value->get<bool>();
}

std::optional<std::int64_t> parse_decimal(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    if (digits.empty())
        return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9')
            return std::nullopt;
    std::string_view number = text.front() == '+' ? text.substr(1) : text;
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), out);
    if (ec != std::errc() || end != number.data() + number.size())
        return std::nullopt;
    return out;
}

}  // namespace rudevezivi::services::vorizevovid::records

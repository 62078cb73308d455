#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Reading the extension's reply payloads into plain records by key, and writing the few records
// that are stored back as compact JSON. A read gives the whole record or one error text in the
// form users see inside "Failed to parse the response: {}".
namespace rudevezivi::services::vorizevovid::records {

using Json = util::Json;
using ReadError = std::optional<std::string>;  // none: the value was read

// How a value found is named in errors: "null", "boolean `true`", "integer `12`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Json& value);
std::string invalid_type(const Json& value, std::string_view wanted);
std::string invalid_value(const Json& value, std::string_view wanted);
std::string missing_field(std::string_view key);

// A record type: its name for errors ("struct {name}") and its fields in declaration order.
template <class R>
struct Field {
    std::string_view key;
    bool required = false;
    std::function<ReadError(const Json&, R&)> read;
};

template <class T>
concept Record = requires {
    { T::record_name } -> std::convertible_to<std::string_view>;
    { T::fields() };
};

ReadError read_value(const Json& value, std::string& out);
ReadError read_value(const Json& value, std::int64_t& out);
ReadError read_value(const Json& value, std::int32_t& out);
ReadError read_value(const Json& value, bool& out);
ReadError read_value(const Json& value, Json& out);  // free value: never fails

template <Record R>
ReadError read_value(const Json& value, R& out);

template <class T>
ReadError read_value(const Json& value, std::vector<T>& out) {
    if (!value.is_array())
        return invalid_type(value, "a sequence");
    out.clear();
    out.reserve(value.size());
    for (const auto& element : value) {
        T item{};
        if (auto error = read_value(element, item))
            return error;
        out.push_back(std::move(item));
    }
    return std::nullopt;
}

template <class T>
ReadError read_value(const Json& value, std::optional<T>& out) {
    if (value.is_null()) {
        out.reset();
        return std::nullopt;
    }
    T item{};
    if (auto error = read_value(value, item))
        return error;
    out = std::move(item);
    return std::nullopt;
}

// A string kept as is, or a number turned into its decimal text; anything else fails with
// "expected string or number".
ReadError read_string_or_number(const Json& value, std::string& out);
util::Result<std::string> deserialize_string_or_number(const Json& value);

// Field makers. `required`: a missing key fails. `optional` (a std::optional member): missing or
// null gives no value. `defaulted`: a missing key keeps the member's initial value.
template <class R, class T>
Field<R> required(std::string_view key, T R::*member) {
    return {key, true, [member](const Json& v, R& r) { return read_value(v, r.*member); }};
}
template <class R, class T>
Field<R> optional(std::string_view key, std::optional<T> R::*member) {
    return {key, false, [member](const Json& v, R& r) { return read_value(v, r.*member); }};
}
template <class R, class T>
Field<R> defaulted(std::string_view key, T R::*member) {
    return {key, false, [member](const Json& v, R& r) { return read_value(v, r.*member); }};
}

// Members are read in the object's order; the first bad value ends the read. Then the first
// missing required key, in declaration order, fails it. Unknown keys are skipped unexamined.
template <Record R>
util::Result<R> read_record(const Json& value) {
    if (!value.is_object())
        return util::fail(invalid_type(value, "struct " + std::string(R::record_name)));
    const auto& fields = R::fields();
    std::vector<bool> seen(fields.size(), false);
    R out{};
    for (auto it = value.begin(); it != value.end(); ++it) {
        const auto& key = it.key();
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key != key)
                continue;
            seen[i] = true;
            if (auto error = fields[i].read(it.value(), out))
                return util::fail(std::move(*error));
            break;
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].required && !seen[i])
            return util::fail(missing_field(fields[i].key));
    return out;
}

template <Record R>
ReadError read_value(const Json& value, R& out) {
    auto read = read_record<R>(value);
    if (!read)
        return std::move(read.error());
    out = std::move(*read);
    return std::nullopt;
}

// Compact JSON text of a record written by its `to_json`: no white space, every key.
std::string compact(const Json& value);
template <class T>
Json optional_json(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Lenient readers for replies that follow a web client's own JSON. `member` finds nothing
// inside anything but an object; a present null counts as present.
const Json* member(const Json* value, std::string_view key);
const Json* path(const Json* value, std::initializer_list<std::string_view> keys);
std::optional<std::string> text_at(const Json* value);
std::optional<std::int64_t> count_at(const Json* value);
std::optional<bool> flag_at(const Json* value);
// Optional sign, then digits only, within 64 bits.
std::optional<std::int64_t> parse_decimal(std::string_view text);

}  // namespace rudevezivi::services::vorizevovid::records

// Declares a reply record's name, field table and equality inside its struct.
#define RDZ_REPLY_RECORD(Name)                                                  \
    static constexpr std::string_view record_name = #Name;                       \
    static const std::vector<records::Field<Name>>& fields();                    \
    bool operator==(const Name&) const = default

// Defines a reply record's field table; `R` names the record inside the list.
#define RDZ_FIELDS(Name, ...)                                                  \
    const std::vector<records::Field<Name>>& Name::fields() {                 \
        using R = Name;                                                        \
        static const std::vector<records::Field<Name>> f{__VA_ARGS__};        \
        return f;                                                              \
    }


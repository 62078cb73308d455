#pragma once

#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rudevezivi::util {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects taken from outside (peers, files, children, models). The
// library copies and compares values recursively, so deeper documents could overflow the stack.
inline constexpr std::size_t max_json_depth = 512;

// Byte offset of the first bracket that opens nesting level `limit + 1`, or nullopt when the
// text stays within `limit`. A linear scan without recursion that skips strings; it does not
// validate the text. Call it before handing outside text to the library's parser directly.
[[nodiscard]] std::optional<std::size_t> json_depth_overflow(std::string_view text,
                                                             std::size_t limit = max_json_depth);
// Refuses text nested deeper than `max_json_depth`: "nesting deeper than 512 levels".
[[nodiscard]] Result<void> check_json_depth(std::string_view text);

// Parses JSON text, refusing nesting deeper than `max_json_depth`. The error names the line and
// column ("line 3, column 7: ..."), both 1-based, the column counted in bytes; a document that
// breaks off reports the position of its end.
[[nodiscard]] Result<Json> parse_json(std::string_view text);

// The form of the application's files: 2-space indent, ": " after keys, `{}`/`[]` for empty
// containers, no trailing newline.
std::string to_pretty_json(const Json& value);
// One line, no spaces (wire form).
std::string to_compact_json(const Json& value);

// Typed field readers. Errors start with the field's path ("taskId: must be a string",
// "schedule.every: missing"), so callers can prefix their own context.
[[nodiscard]] Result<std::string> read_string(const Json& object, std::string_view key);
[[nodiscard]] Result<std::int64_t> read_int(const Json& object, std::string_view key);
[[nodiscard]] Result<double> read_number(const Json& object, std::string_view key);
[[nodiscard]] Result<bool> read_bool(const Json& object, std::string_view key);
[[nodiscard]] Result<Json> read_object(const Json& object, std::string_view key);
[[nodiscard]] Result<Json> read_array(const Json& object, std::string_view key);
// Optional variants: a missing key or null gives nullopt; a wrong type is still an error.
[[nodiscard]] Result<std::optional<std::string>> read_optional_string(const Json& object, std::string_view key);
[[nodiscard]] Result<std::optional<std::int64_t>> read_optional_int(const Json& object, std::string_view key);
[[nodiscard]] Result<std::optional<bool>> read_optional_bool(const Json& object, std::string_view key);

// Joins a parent path and a key the way the readers report it ("a.b", "items[3].name").
std::string json_path(std::string_view parent, std::string_view key);
std::string json_path(std::string_view parent, std::size_t index);

// A read-only cursor into a parsed document that remembers where it is, so a failure deep inside
// reports its whole path: "items[3].name: must be a string, found number". It views the document:
// keep the Json alive while readers of it are in use. Errors at the root carry no path prefix.
class JsonReader {
public:
    explicit JsonReader(const Json& value, std::string path = {});

    [[nodiscard]] const Json& value() const { return *value_; }
    [[nodiscard]] const std::string& path() const { return path_; }

    // Member `key` of this object; an error if this is not an object or the key is missing.
    [[nodiscard]] Result<JsonReader> field(std::string_view key) const;
    // Like field, but a missing key or null gives nullopt.
    [[nodiscard]] Result<std::optional<JsonReader>> optional_field(std::string_view key) const;
    // Element `index` of this array.
    [[nodiscard]] Result<JsonReader> at(std::size_t index) const;
    // All elements of this array, each with its own path.
    [[nodiscard]] Result<std::vector<JsonReader>> elements() const;

    // This value, checked for its type (integers accept whole floats such as 2.0, as read_int does).
    [[nodiscard]] Result<std::string> as_string() const;
    [[nodiscard]] Result<std::int64_t> as_int() const;
    [[nodiscard]] Result<double> as_number() const;
    [[nodiscard]] Result<bool> as_bool() const;
    [[nodiscard]] Result<void> expect_object() const;

    // Shorthands for field(key) then as_*.
    [[nodiscard]] Result<std::string> string(std::string_view key) const;
    [[nodiscard]] Result<std::int64_t> integer(std::string_view key) const;
    [[nodiscard]] Result<bool> boolean(std::string_view key) const;
    [[nodiscard]] Result<std::optional<std::string>> optional_string(std::string_view key) const;

    // "path: message" (or just "message" at the root), for checks of the caller's own.
    [[nodiscard]] std::unexpected<std::string> error(std::string_view message) const;

private:
    const Json* value_;
    std::string path_;
};

}  // namespace rudevezivi::util

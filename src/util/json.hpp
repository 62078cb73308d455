#pragma once

#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rudevezivi::util {

using Json = nlohmann::ordered_json;

// Parses JSON text. The error names the line and column ("line 3, column 7: ...").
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

}  // namespace rudevezivi::util

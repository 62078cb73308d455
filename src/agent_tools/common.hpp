#pragma once

#include "radaviz/tools/context.hpp"
#include "radaviz/tools/tool.hpp"
#include "services/vorizevovid/client.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Pieces the application's agent tools share: reading the model's input with the JSON reader's
// wording, the answer format and the bridge client of one call.
namespace rudevezivi::agent_tools {

// Answers and schemas keep their object keys sorted.
using Json = nlohmann::json;
using radaviz::tools::ToolResult;

// The seven platform short codes in platform order.
inline constexpr std::string_view kPlatformCodes[] = {"x", "xhs", "ig", "dy", "tt", "fb", "sph"};
Json platform_code_enum();

// Two-space indented JSON (objects keep their keys sorted); a value that cannot be written gives
// {"error":"serialize response failed"}.
std::string pretty(const Json& value);
// Compact JSON for log lines ("" when it cannot be written).
std::string compact(const Json& value);

// True when nothing but white space is left after trimming.
bool is_blank(std::string_view text);
std::string_view trim(std::string_view text);
// Length in Unicode code points (invalid bytes count one each).
std::size_t code_points(std::string_view text);

// An input object read field by field. The first failure is kept and later reads do nothing.
// `record` names the record in errors ("struct ResolveInstanceInput").
class InputReader {
public:
    // Accepts an object, or an array of exactly `keys.size()` values in key order.
    InputReader(const Json& input, std::string record, std::vector<std::string> keys);

    std::string required_string(std::string_view key);
    std::optional<std::string> optional_string(std::string_view key);
    std::optional<std::int64_t> optional_int(std::string_view key, std::int64_t min, std::int64_t max);
    std::optional<bool> optional_bool(std::string_view key);
    // The raw value (null when absent).
    const Json* raw(std::string_view key);
    // Checks the presence of `key` without reading it.
    bool present(std::string_view key);

    void fail(std::string message);
    [[nodiscard]] bool ok() const { return !error_; }
    [[nodiscard]] const std::string& error() const { return *error_; }
    [[nodiscard]] const Json& object() const { return object_; }

private:
    const Json* find(std::string_view key);
    Json object_;
    std::optional<std::string> error_;
};

// "invalid type: {value described}, expected {wanted}".
std::string invalid_type(const Json& value, std::string_view wanted);

// The bridge settings' `timeout_ms` (or `publish_timeout_ms`), or the settings error text.
util::Result<std::uint64_t> bridge_timeout(bool for_publish = false);

// A plain account id (blank: none).
std::optional<std::string> supplied(const std::optional<std::string>& value);

}  // namespace rudevezivi::agent_tools

#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

// Lenient reading of the tool-call input a model streams: unclosed brackets, trailing commas, raw
// control characters and bad escapes inside strings are repaired.
namespace radaviz::api::tool_json {

// A JSON object, or an error text: "expected a JSON object, got ..." or the reader's own message
// for the unrepaired input. Blank input is an empty object.
[[nodiscard]] std::expected<nlohmann::json, std::string> parse_tool_input(std::string_view text);

// Cuts a trailing comma (and the white space after it); anything else stays as is.
void strip_trailing_comma(std::string& text);

}  // namespace radaviz::api::tool_json

#pragma once

#include "radaviz/core/message.hpp"
#include "radaviz/schema_dialect/dialect.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Which tool-schema dialect each provider speaks.
namespace radaviz::api::schema_dialect_map {

// The dialect of a provider id (exact comparison), or none.
const schema_dialect::DialectSpec* spec_for(std::string_view provider);
// Tools with their input schemas rewritten for the provider; unchanged when it has no dialect.
std::vector<core::ToolDefinition> filter_tools(std::string_view provider, const std::vector<core::ToolDefinition>& tools);
// The recovery note when the error named a construct that was stripped and remembered.
std::optional<std::string> recover_description(std::string_view provider, std::string_view error);

}  // namespace radaviz::api::schema_dialect_map

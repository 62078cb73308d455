#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace radaviz::schema_dialect::keyword {

// Where a keyword's value holds subschemas.
enum class KeywordRole : std::uint8_t { OneSchema, SchemaMap, SchemaList, None };

// Kept whatever a dialect lists: "type", "enum", "properties", "items", "title", "required".
bool is_always_accepted(std::string_view name);
// False for "type", "enum", "items", "required", "properties" and "description".
bool is_droppable(std::string_view name);
KeywordRole keyword_role(std::string_view name);

std::span<const std::string_view> common_keywords();
std::span<const std::string_view> anthropic_keywords();
std::span<const std::string_view> gemini_keywords();
std::span<const std::string_view> strict_formats();

}  // namespace radaviz::schema_dialect::keyword

#include "radaviz/schema_dialect/keyword.hpp"

#include <algorithm>
#include <array>

namespace radaviz::schema_dialect::keyword {

namespace {

constexpr std::array<std::string_view, 26> common = {
    "description", "default", "examples", "format", "anyOf", "oneOf", "allOf", "$defs", "definitions",
    "$ref", "$schema", "const", "additionalProperties", "patternProperties", "prefixItems", "minimum",
    "maximum", "exclusiveMinimum", "exclusiveMaximum", "multipleOf", "minLength", "maxLength", "pattern",
    "minItems", "maxItems", "nullable"};

constexpr std::array<std::string_view, 38> anthropic = {
    "description", "default", "examples", "format", "anyOf", "oneOf", "allOf", "not", "if", "then", "else",
    "$defs", "definitions", "$ref", "$schema", "$comment", "const", "additionalProperties",
    "patternProperties", "propertyNames", "prefixItems", "contains", "uniqueItems", "minimum", "maximum",
    "exclusiveMinimum", "exclusiveMaximum", "multipleOf", "minLength", "maxLength", "pattern", "minItems",
    "maxItems", "minProperties", "maxProperties", "dependentRequired", "dependentSchemas", "nullable"};

constexpr std::array<std::string_view, 13> gemini = {"description", "default",   "format",    "anyOf",   "nullable",
                                                     "minimum",     "maximum",   "minItems",  "maxItems", "minLength",
                                                     "maxLength",   "pattern",   "example"};

constexpr std::array<std::string_view, 9> formats = {"date-time", "time", "date", "duration", "email",
                                                     "hostname",  "ipv4", "ipv6", "uuid"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view name) {
    return std::ranges::find(list, name) != list.end();
}

}  // namespace

bool is_always_accepted(std::string_view name) {
    static constexpr std::array<std::string_view, 6> always = {"type", "enum", "properties", "items", "title", "required"};
    return in(always, name);
}

bool is_droppable(std::string_view name) {
    static constexpr std::array<std::string_view, 6> kept = {"type", "enum", "items", "required", "properties", "description"};
    return !in(kept, name);
}

KeywordRole keyword_role(std::string_view name) {
    static constexpr std::array<std::string_view, 12> one = {
        "items", "not", "if", "then", "else", "contains", "propertyNames", "contentSchema", "additionalItems",
        "unevaluatedItems", "additionalProperties", "unevaluatedProperties"};
    static constexpr std::array<std::string_view, 5> map = {"properties", "patternProperties", "$defs", "definitions",
                                                            "dependentSchemas"};
    static constexpr std::array<std::string_view, 4> list = {"allOf", "anyOf", "oneOf", "prefixItems"};
    if (in(one, name))
        return KeywordRole::OneSchema;
    if (in(map, name))
        return KeywordRole::SchemaMap;
    if (in(list, name))
        return KeywordRole::SchemaList;
    return KeywordRole::None;
}

std::span<const std::string_view> common_keywords() { return common; }
std::span<const std::string_view> anthropic_keywords() { return anthropic; }
std::span<const std::string_view> gemini_keywords() { return gemini; }
std::span<const std::string_view> strict_formats() { return formats; }

}  // namespace radaviz::schema_dialect::keyword

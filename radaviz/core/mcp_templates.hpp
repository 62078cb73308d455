#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace radaviz::core::mcp_templates {

// Fills "{{name}}" and "{{a.b}}" placeholders from a JSON context object. Placeholders that
// are not found stay as written; inserted text is never expanded again.
class TemplateRenderer {
public:
    static std::string render(std::string_view template_text, const nlohmann::json& context);
    // The text that replaces a placeholder: strings bare, arrays joined with ", ",
    // objects "[object]", null "null".
    static std::string value_to_string(const nlohmann::json& value);
};

}  // namespace radaviz::core::mcp_templates

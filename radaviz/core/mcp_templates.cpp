#include "radaviz/core/mcp_templates.hpp"

#include "radaviz/core/json_writer.hpp"

#include <spdlog/spdlog.h>

#include <vector>

namespace radaviz::core::mcp_templates {
namespace {

const nlohmann::json* lookup(const nlohmann::json& context, std::string_view name) {
    const nlohmann::json* current = &context;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = name.find('.', start);
        std::string segment(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (!current->is_object())
            return nullptr;
        auto it = current->find(segment);
        if (it == current->end())
            return nullptr;
        current = &*it;
        if (dot == std::string_view::npos)
            return current;
        start = dot + 1;
    }
}

}  // namespace

std::string TemplateRenderer::render(std::string_view template_text, const nlohmann::json& context) {
    std::string text(template_text);
    std::size_t scan = 0;
    for (;;) {
        std::size_t open = text.find("{{", scan);
        if (open == std::string::npos)
            return text;
        std::size_t close = text.find("}}", open + 2);
        if (close == std::string::npos)
            return text;
        std::string name = text.substr(open + 2, close - open - 2);
        const nlohmann::json* value = lookup(context, name);
        if (value == nullptr) {
            spdlog::debug("Template variable not found in context: {}", name);
            scan = close + 2;
            continue;
        }
        std::string replacement = value_to_string(*value);
        text.replace(open, close + 2 - open, replacement);
        scan = open + replacement.size();
    }
}

std::string TemplateRenderer::value_to_string(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return json::compact_text(value);
    case nlohmann::json::value_t::string: return value.get<std::string>();
    case nlohmann::json::value_t::array: {
        std::string out;
        bool first = true;
        for (const auto& item : value) {
            if (!first)
                out += ", ";
            first = false;
            out += value_to_string(item);
        }
        return out;
    }
    case nlohmann::json::value_t::object: return "[object]";
    default: return "null";
    }
}

}  // namespace radaviz::core::mcp_templates

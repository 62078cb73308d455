#include "radaviz/core/env.hpp"

#include "radaviz/core/json_writer.hpp"

#include <cstdlib>

namespace radaviz::core {

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !json::is_valid_utf8(value))
        return std::nullopt;
    return std::string(value);
}

std::optional<std::string> env_nonempty(const char* name) {
    auto value = env_value(name);
    if (!value || value->empty())
        return std::nullopt;
    return value;
}

}  // namespace radaviz::core

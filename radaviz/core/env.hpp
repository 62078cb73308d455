#pragma once

#include <optional>
#include <string>

namespace radaviz::core {

// The value of an environment variable when it exists and is valid UTF-8 (may be empty).
std::optional<std::string> env_value(const char* name);
inline std::optional<std::string> env_value(const std::string& name) { return env_value(name.c_str()); }
// The value only when it also is not empty: how the engine decides a variable "is set".
std::optional<std::string> env_nonempty(const char* name);
inline std::optional<std::string> env_nonempty(const std::string& name) { return env_nonempty(name.c_str()); }

}  // namespace radaviz::core

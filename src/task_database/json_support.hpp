#pragma once

// Internal to rdz_task_database: small JSON helpers for the record files.

#include "util/json.hpp"
#include "util/result.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

namespace rudevezivi::task_database::detail {

template <class T>
util::Json opt_json(const std::optional<T>& value) {
    if (!value)
        return nullptr;
    return util::Json(*value);
}

inline util::Result<std::optional<double>> read_optional_number(const util::Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::optional<double>{};
    if (!it->is_number())
        return util::fail(fmt::format("{}: must be a number", key));
    return std::optional<double>{it->get<double>()};
}

// Prefixes an error with the path of the element it came from.
inline std::string at_path(std::string_view parent, const std::string& error) {
    return fmt::format("{}.{}", parent, error);
}

}  // namespace rudevezivi::task_database::detail

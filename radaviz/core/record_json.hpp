#pragma once

#include "radaviz/core/json_reader.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

// Short names and writer helpers shared by the record readers and writers of this folder
// (messages, content blocks, configuration sections, credentials). Included by .cpp files only.
namespace radaviz::core {

using json::assign;
using json::assign_optional;
using json::Field;
using json::Node;
using json::Read;
using json::RecordShape;

}  // namespace radaviz::core

namespace radaviz::core::config {

using Json = nlohmann::ordered_json;

// null for none, the value otherwise.
template <class T>
Json optional_json(const std::optional<T>& value) {
    if (!value)
        return nullptr;
    return Json(*value);
}

// A list of records as a JSON array.
template <class T>
Json list_to_json(const std::vector<T>& list) {
    Json out = Json::array();
    for (const T& value : list)
        out.push_back(to_json(value));
    return out;
}

// A map of records as a JSON object (keys in ascending order).
template <class T>
Json map_to_json(const std::map<std::string, T>& map) {
    Json out = Json::object();
    for (const auto& [name, value] : map)
        out[name] = to_json(value);
    return out;
}

}  // namespace radaviz::core::config

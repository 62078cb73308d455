#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Short structural summaries of tool-call inputs: member names and value kinds, never values
// (except publish target platforms), at most 2,048 characters for object inputs. Objects are
// written with their keys in byte order.
namespace rudevezivi::task_database::ai_storage {

// Absent only when the input is within its size limit but not valid JSON.
std::optional<std::string> summarize_tool_input(std::string_view tool_name, std::string_view input_json);
nlohmann::json summarize_shape(const nlohmann::json& value, std::size_t depth);
std::string shape_label(const nlohmann::json& value);
std::string sanitize_key(std::string_view key);
std::vector<std::string> publish_platforms(const nlohmann::json& targets);

}  // namespace rudevezivi::task_database::ai_storage

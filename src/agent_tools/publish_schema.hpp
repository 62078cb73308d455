#pragma once

#include <nlohmann/json.hpp>

namespace rudevezivi::agent_tools {

// The input schema of the publish tool; descriptions of the Douyin, TikTok, Facebook and WeChat
// Channels payloads follow the interface language at the time of the call.
nlohmann::json publish_input_schema();

}  // namespace rudevezivi::agent_tools

#pragma once

#include "util/json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace rudevezivi::task_database {

// Times are Unix milliseconds.
struct MonetizeSource {
    std::string id;
    std::string title;
    std::string content;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

struct MonetizePrompt {
    std::string id;
    std::string name;
    std::string system_prompt;
    std::int64_t builtin = 0;  // 1 built in, 0 made by the user
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

struct MonetizeTask {
    std::string id;
    std::string name;
    std::string source_id;
    std::string prompt_id;  // empty while the task has no processing method
    util::Json publish_config = util::Json::object();
    util::Json compose_config = util::Json::object();
    util::Json segment_plan = util::Json::object();  // episodes in "segments"
    std::string status;                              // "draft", "running", "paused", "done", "error"
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

struct MonetizeTaskInput {
    std::string name;
    std::string source_id;
    std::string prompt_id;
    util::Json publish_config = util::Json::object();
    util::Json compose_config = util::Json::object();
    util::Json segment_plan = util::Json::object();
};

// `ai_sessions` rows of type "monetize_planning".
struct PlanningSessionSummary {
    std::string id;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::string> system_prompt;
};

struct PlanningSessionRef {
    std::string id;
    std::int64_t updated_at = 0;
};

}  // namespace rudevezivi::task_database

#pragma once

#include <string_view>

namespace rudevezivi::task_ai_executor::butler_texts {
extern const std::string_view target_block_en;
extern const std::string_view target_block_zh;
extern const std::string_view system_prompt_en;
extern const std::string_view system_prompt_zh;
}  // namespace rudevezivi::task_ai_executor::butler_texts

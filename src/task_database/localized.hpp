#pragma once

// Internal to rdz_task_database: picks the interface language's text of a bilingual message.

#include <string>
#include <string_view>

namespace rudevezivi::task_database::detail {

std::string localized(std::string_view zh, std::string_view en);

}  // namespace rudevezivi::task_database::detail

#pragma once

#include <string>
#include <string_view>

namespace rudevezivi::app_context {

// The interface language tag, resolved anew on every call: RUDEVEZIVI_LANGUAGE when set, else
// (with the settings service) the `language` preference, else the system locale (LC_ALL,
// LC_MESSAGES, LANG), else "zh-CN".
std::string resolve_system_language();

// True when the tag, trimmed and lower-cased, starts with "en".
bool is_english_locale(std::string_view tag);

// The English text in an English interface, the Chinese text otherwise.
std::string process_msg(std::string_view zh, std::string_view en);

}  // namespace rudevezivi::app_context

#pragma once

#include <string>
#include <string_view>

namespace rudevezivi::app_context {

// The interface language tag: RUDEVEZIVI_LANGUAGE when set, else the system locale
// (LC_ALL, LC_MESSAGES, LANG), else "zh-CN". Resolved anew on every call.
// FIXME: read the `ui.language` preference once the settings store offers it.
std::string resolve_system_language();

// True when the tag, trimmed and lower-cased, starts with "en".
bool is_english_locale(std::string_view tag);

// The English text in an English interface, the Chinese text otherwise.
std::string process_msg(std::string_view zh, std::string_view en);

}  // namespace rudevezivi::app_context

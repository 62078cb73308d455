#pragma once

#include <optional>
#include <string>
#include <string_view>

// Interface language: which of the two texts (Chinese, English) a user-facing message shows,
// the language lines of the agent's system prompt and the language folder of prompt files.
// Nothing is cached: every call resolves the language again from the settings (and, when the
// setting is blank, from the operating system), so a language change applies to the next text.
namespace rudevezivi::services::session_constraints {

// The language tag: RUDEVEZIVI_LANGUAGE trimmed when it is not blank, else the `language`
// preference trimmed when it is not blank, else the operating system's locale as "language"
// or "language-REGION", else "zh-CN". Never fails.
std::string resolve_system_language();

// True when `tag`, trimmed and ASCII-lower-cased, is at least two bytes and starts with "en".
bool is_english_locale(std::string_view tag);

// True when the interface language (resolve_system_language) is English.
bool is_english_now();

// "en" for an English interface language, else "zh".
std::string prompt_lang_dir();

// The English text when the interface language is English, else the Chinese one. The Chinese
// text always comes first. Owned texts are moved (rvalues) or copied (lvalues); views and
// literals are copied.
std::string process_msg(std::string zh, std::string en);
std::string process_msg(std::string_view zh, std::string_view en);
std::string process_msg(const char* zh, const char* en);

// "System language: {tag}" / "当前系统语言：{tag}".
std::string system_language_for_prompt();
// "Current OS: {name}" / "当前操作系统：{name}", with this platform's name.
std::string os_info_for_prompt();

// The operating system's preferred language as it reports it (on Linux the first non-empty of
// LC_ALL, LC_MESSAGES and LANG; "C" and "POSIX" count as none). Not normalised.
std::optional<std::string> os_preferred_language();

// Turns an operating-system locale entry ("zh_CN.UTF-8", "zh-Hans-CN", "sr-Latn") into a tag:
// language lower-cased, then "-" and the first later part of 2 or 3 bytes (else the second
// part) upper-cased. An entry that starts with "." gives the empty tag.
std::string normalize_os_locale(std::string_view entry);

// The name of the operating system this build runs on ("macOS", "Linux", "Windows").
std::string_view os_display_name();

}  // namespace rudevezivi::services::session_constraints

namespace rudevezivi {
namespace session_constraints = services::session_constraints;
}  // namespace rudevezivi

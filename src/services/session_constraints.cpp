#include "services/session_constraints.hpp"

#include "services/logging.hpp"
#include "services/settings_store.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <vector>

namespace rudevezivi::services::session_constraints {
namespace {

constexpr std::string_view kTarget = "rudevezivi::services::session_constraints";
constexpr const char* kDefaultTag = "zh-CN";

std::optional<std::string> setting_language() {
    auto settings = settings_store::load_settings();
    if (!settings)
        return std::nullopt;  // includes the refusal on a thread inside a settings load/save
    auto trimmed = util::trim(settings->ui.language);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

bool is_english_now() {
    return is_english_locale(resolve_system_language());
}

std::optional<std::string> os_preferred_language() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0')
            continue;
        std::string entry(value);
        // glibc modifiers ("de_DE@euro") are not part of the language tag.
        if (auto at = entry.find('@'); at != std::string::npos)
            entry.erase(at);
        const std::string base = entry.substr(0, entry.find('.'));
        // The C locale means no language preference at all.
        if (base == "C" || base == "POSIX")
            return std::nullopt;
        if (entry.empty() || !util::is_valid_utf8(entry))
            return std::nullopt;
        return entry;
    }
    return std::nullopt;
}

std::string normalize_os_locale(std::string_view entry) {
    std::string base(entry.substr(0, entry.find('.')));
    for (auto& c : base)
        if (c == '_')
            c = '-';
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        auto dash = base.find('-', start);
        parts.push_back(base.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
        if (dash == std::string::npos)
            break;
        start = dash + 1;
    }
    std::string language = util::to_lower_ascii(parts.front());
    if (parts.size() == 1)
        return language;
    std::string region = parts[1];
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (parts[i].size() == 2 || parts[i].size() == 3) {
            region = parts[i];
            break;
        }
    }
    return language + "-" + util::to_upper_ascii(region);
}

std::string resolve_system_language() {
    // The process's own override (launchers, tests) stands before everything else.
    if (const char* forced = std::getenv("RUDEVEZIVI_LANGUAGE"); forced && !util::trim(forced).empty())
        return std::string(util::trim(forced));
    if (auto tag = setting_language()) {
        logging::debug(kTarget, "[system_language] resolved from app settings: {}", *tag);
        return *tag;
    }
    auto entry = os_preferred_language();
    std::string tag = entry ? normalize_os_locale(*entry) : std::string(kDefaultTag);
    logging::debug(kTarget, "[system_language] app settings empty/missing, fallback to OS locale: {}", tag);
    return tag;
}

bool is_english_locale(std::string_view tag) {
    const std::string folded = util::to_lower_ascii(util::trim(tag));
    return folded.size() >= 2 && folded.starts_with("en");
}

std::string prompt_lang_dir() {
    return is_english_now() ? "en" : "zh";
}

std::string process_msg(std::string zh, std::string en) {
    return is_english_now() ? std::move(en) : std::move(zh);
}

std::string process_msg(std::string_view zh, std::string_view en) {
    return std::string(is_english_now() ? en : zh);
}

std::string process_msg(const char* zh, const char* en) {
    return std::string(is_english_now() ? en : zh);
}

std::string system_language_for_prompt() {
    const std::string tag = resolve_system_language();
    if (is_english_locale(tag))
        return fmt::format("System language: {}", tag);
    return fmt::format("当前系统语言：{}", tag);
}

std::string os_info_for_prompt() {
    if (is_english_now())
        return fmt::format("Current OS: {}", os_display_name());
    return fmt::format("当前操作系统：{}", os_display_name());
}

std::string_view os_display_name() {
#if defined(__APPLE__)
    return "macOS";
#elif defined(_WIN32)
    return "Windows";
#else
    return "Linux";
#endif
}

}  // namespace rudevezivi::services::session_constraints

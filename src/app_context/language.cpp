#include "app_context/language.hpp"

#ifdef RDZ_HAVE_SESSION_CONSTRAINTS
#include "services/session_constraints.hpp"
#endif
#include "util/text.hpp"

#include <algorithm>
#include <cstdlib>

namespace rudevezivi::app_context {

std::string resolve_system_language() {
#ifdef RDZ_HAVE_SESSION_CONSTRAINTS
    // One resolution for every text of the app.
    return services::session_constraints::resolve_system_language();
#endif
    for (const char* name : {"RUDEVEZIVI_LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value)
            continue;
        std::string tag(value);
        if (auto dot = tag.find('.'); dot != std::string::npos)
            tag.erase(dot);
        // "C" and "POSIX" name no language.
        if (tag.empty() || tag == "C" || tag == "POSIX")
            continue;
        std::replace(tag.begin(), tag.end(), '_', '-');
        return tag;
    }
    return "zh-CN";
}

bool is_english_locale(std::string_view tag) {
    tag = util::trim_ascii(tag);
    return tag.size() >= 2 && util::equals_ignore_case_ascii(tag.substr(0, 2), "en");
}

std::string process_msg(std::string_view zh, std::string_view en) {
    return std::string(is_english_locale(resolve_system_language()) ? en : zh);
}

}  // namespace rudevezivi::app_context

#include "task_database/localized.hpp"

#ifdef RDZ_HAVE_SESSION_CONSTRAINTS
#include "services/session_constraints.hpp"
#endif

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace rudevezivi::task_database::detail {

#ifdef RDZ_HAVE_SESSION_CONSTRAINTS
std::string localized(std::string_view zh, std::string_view en) {
    return services::session_constraints::process_msg(std::string(zh), std::string(en));
}
#else
namespace {
// Until the settings-backed chooser is linked in: the system locale, Chinese when unknown.
bool english_interface() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0')
            continue;
        std::string tag(value);
        std::transform(tag.begin(), tag.end(), tag.begin(), [](unsigned char c) { return std::tolower(c); });
        return tag.starts_with("en");
    }
    return false;
}
}  // namespace

std::string localized(std::string_view zh, std::string_view en) {
    return std::string(english_interface() ? en : zh);
}
#endif

}  // namespace rudevezivi::task_database::detail

#pragma once

#include "services/session_constraints.hpp"

#include <fmt/format.h>

#include <string>

namespace rudevezivi::workspace {

// One user-facing text in the interface language; both templates take the same arguments.
template <class... Args>
std::string bilingual(fmt::format_string<const Args&...> zh, fmt::format_string<const Args&...> en, const Args&... args) {
    return services::session_constraints::process_msg(fmt::vformat(static_cast<fmt::string_view>(zh), fmt::make_format_args(args...)),
                                                      fmt::vformat(static_cast<fmt::string_view>(en), fmt::make_format_args(args...)));
}

}  // namespace rudevezivi::workspace

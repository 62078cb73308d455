#pragma once

#include "util/result.hpp"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace rudevezivi::app_context {

// Which shell operations ("plugin:<namespace>|<operation>") pages may call, and from which
// windows. Application commands (no "plugin:" prefix) are not listed: every local page may
// call them.
class Capabilities {
public:
    // The fixed grant; fails only if a window pattern is malformed (a defect of the build).
    [[nodiscard]] static util::Result<Capabilities> build();

    // True when `key` is granted to the window `window_label` for a page of the given origin.
    bool allows(std::string_view key, std::string_view window_label, bool local_origin) const;
    std::size_t size() const { return allowed_.size(); }
    std::vector<std::string> keys() const;

private:
    struct Entry {
        bool local = true;
        std::vector<std::string> window_patterns;
    };
    std::map<std::string, std::vector<Entry>, std::less<>> allowed_;
};

// Glob match over the whole text: `*`, `?` and `[...]` classes, case-sensitive.
bool glob_match(std::string_view pattern, std::string_view text);

// Targets the shell's open operation accepts: mail, telephone and web links.
bool shell_open_allowed(std::string_view target);

}  // namespace rudevezivi::app_context

#include "radaviz/core/prompt_style.hpp"

#include <string>

namespace radaviz::core {

OutputStyle OutputStyle::from_str(std::string_view name) {
    // The style words are ASCII, so ASCII lower-casing decides the same matches as full
    // Unicode lower-casing would.
    std::string lower(name);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "explanatory")
        return Explanatory;
    if (lower == "learning")
        return Learning;
    if (lower == "concise")
        return Concise;
    if (lower == "formal")
        return Formal;
    if (lower == "casual")
        return Casual;
    return Default;
}

}  // namespace radaviz::core

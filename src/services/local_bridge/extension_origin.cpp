#include "services/local_bridge/extension_origin.hpp"

#include "util/text.hpp"

#include <string>

namespace rudevezivi::services::local_bridge {

bool is_extension_origin(std::string_view origin) {
    const auto colon = origin.find("://");
    if (colon == std::string_view::npos)
        return false;
    const std::string scheme = util::to_lower_ascii(origin.substr(0, colon));
    return scheme == "chrome-extension" || scheme == "moz-extension" || scheme == "safari-web-extension" ||
           scheme == "ms-browser-extension" || scheme == "extension";
}

}  // namespace rudevezivi::services::local_bridge

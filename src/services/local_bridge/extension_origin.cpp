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

bool is_loopback_listen_host(std::string_view host) {
    const std::string text = util::to_lower_ascii(host);
    if (text == "localhost" || text == "::1" || text == "[::1]")
        return true;
    if (!text.starts_with("127."))
        return false;
    int dots = 0;
    for (char c : text) {
        if (c == '.')
            ++dots;
        else if (c < '0' || c > '9')
            return false;
    }
    return dots == 3;
}

}  // namespace rudevezivi::services::local_bridge

#pragma once

#include "services/local_bridge/restapi/server.hpp"

#include <optional>
#include <string>
#include <vector>

// The built-in routes of the platform groups: X, tab control, Xiaohongshu, Instagram, Douyin,
// TikTok, Facebook and WeChat Channels. Each route turns one HTTP call into one request to the
// browser extension and its reply into the answer.
namespace rudevezivi::services::local_bridge::rest {

// Adds the built-in routes of `group`'s prefix; a prefix without built-in routes gets none.
void mount_platform_routes(restapi::RouteGroup& group);

struct MountedRoute {
    std::string method;
    std::string path;  // full path, parameters written ":name"
};
// Every built-in route, group by group.
std::vector<MountedRoute> platform_route_list();

// The handler of one built-in route by method and full path (as listed), for mounting elsewhere.
std::optional<restapi::RouteHandler> find_platform_route(std::string_view method, std::string_view path);

}  // namespace rudevezivi::services::local_bridge::rest

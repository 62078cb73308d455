#pragma once

#include "net/http_server.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rudevezivi::net::detail {

struct Route {
    std::string method;
    std::string pattern;
    HttpHandler handler;
    AsyncHttpHandler async_handler;
    UpgradeHandler upgrade_handler;
    std::string upgrade_protocol;
    RouteOptions options;
};

struct RouteLookup {
    const Route* route = nullptr;  // null: no route for this method and path
    std::vector<std::pair<std::string, std::string>> params;
    std::vector<std::string> allowed_methods;  // methods the path has; empty when the path is unknown
};

// Matches request paths against patterns; read-only once the server runs.
class Router {
public:
    void add(Route route);
    [[nodiscard]] RouteLookup find(std::string_view method, std::string_view path) const;
    [[nodiscard]] bool empty() const { return routes_.empty(); }

private:
    enum class SegmentKind { Literal, Param, Rest };
    struct Segment {
        SegmentKind kind;
        std::string text;  // literal text or parameter name
    };
    struct Entry {
        Route route;
        std::vector<Segment> segments;
    };
    static std::vector<Segment> parse(std::string_view pattern);
    static bool match(const std::vector<Segment>& segments, const std::vector<std::string>& path,
                      std::vector<std::pair<std::string, std::string>>& params);

    std::vector<Entry> routes_;
};

}  // namespace rudevezivi::net::detail

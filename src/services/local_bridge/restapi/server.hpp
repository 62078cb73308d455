#pragma once

#include "services/local_bridge/restapi/handler.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rudevezivi::net {
class HttpServer;
}

namespace rudevezivi::services::local_bridge::restapi {

using RouteHandler = std::function<boost::asio::awaitable<Response>(AppState, Request&)>;

// The routes of one prefix group; paths are relative to the prefix ("/" is the prefix itself).
class RouteGroup {
public:
    explicit RouteGroup(std::string prefix) : prefix_(std::move(prefix)) {}
    void add(std::string method, std::string path, RouteHandler handler);

    struct Route {
        std::string method;
        std::string path;
        RouteHandler handler;
    };
    const std::string& prefix() const { return prefix_; }
    const std::vector<Route>& routes() const { return routes_; }

private:
    std::string prefix_;
    std::vector<Route> routes_;
};

// Route contributions for a platform group ("/api/v1/x", "/duduzivir", "/api/v1/xhs", "/api/v1/ig",
// "/api/v1/dy", "/api/v1/tt", "/api/v1/fb", "/api/v1/sph"), applied at every later bridge start.
// Until a group has contributions its paths answer 404 like unknown ones.
void register_route_group(std::string prefix, std::function<void(RouteGroup&)> mount);
void clear_route_groups();

// The REST side of one bridge run: the router over a fresh Handler, served on the REST listen
// addresses. Stop it before dropping it.
class Server {
public:
    // Binds every enabled, distinct REST address; the first that fails ends the start with its error.
    [[nodiscard]] static util::Result<std::shared_ptr<Server>> start(std::shared_ptr<Handler> handler);
    ~Server();

    // Stops accepting and lets requests in flight finish (up to a few seconds). Idempotent.
    boost::asio::awaitable<void> stop();
    // The same, blocking; never on an io thread.
    void stop_blocking();

    const std::shared_ptr<Handler>& handler() const { return handler_; }
    std::vector<std::uint16_t> bound_ports() const { return ports_; }

private:
    Server() = default;

    std::shared_ptr<Handler> handler_;
    std::shared_ptr<net::HttpServer> http_;
    std::vector<std::uint16_t> ports_;
};

// True when a Host header names this machine's loopback interface (or one of `allowed_hosts`).
bool is_allowed_host(std::string_view host_header, const std::vector<std::string>& allowed_hosts);

// Refuses (403) a request whose Host is not allowed: a browser page that rebinds its own host name
// to 127.0.0.1 still sends that name. On an `exposed` listener (reachable from other machines) a
// request without a Host is refused too.
[[nodiscard]] net::Middleware host_guard(std::vector<std::string> allowed_hosts, bool exposed);

}  // namespace rudevezivi::services::local_bridge::restapi

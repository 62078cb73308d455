#include "services/local_bridge/restapi/server.hpp"

#include "net/http_server.hpp"
#include "runtime/runtime.hpp"
#include "services/local_bridge/extension_origin.hpp"
#include "services/local_bridge/rest/platform_routes.hpp"
#include "services/local_bridge/rest/rate_limit_gate.hpp"
#include "services/local_bridge/restapi/task_handler.hpp"
#include "util/log_target.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>
#include <set>

namespace rudevezivi::services::local_bridge::restapi {

namespace {
constexpr util::LogTarget module_log("rudevezivi::services::local_bridge::restapi::server");
}  // namespace


namespace {

constexpr std::size_t mib = 1024 * 1024;

struct GroupLayout {
    const char* prefix;
    bool gated;
    std::size_t body_limit;
};
constexpr GroupLayout group_layouts[] = {
    {"/api/v1/tasks", false, 8 * mib}, {"/api/v1/x", true, 2 * mib},   {"/duduzivir", true, 64 * 1024},
    {"/api/v1/xhs", true, 64 * mib},   {"/api/v1/ig", true, 64 * mib}, {"/api/v1/dy", true, 64 * mib},
    {"/api/v1/tt", true, 64 * mib},    {"/api/v1/fb", true, 64 * mib}, {"/api/v1/sph", true, 64 * mib},
};

std::mutex contributions_mutex;
std::vector<std::pair<std::string, std::function<void(RouteGroup&)>>>& contributions() {
    static std::vector<std::pair<std::string, std::function<void(RouteGroup&)>>> list;
    return list;
}

constexpr const char* vary_value = "origin, access-control-request-method, access-control-request-headers";

using OriginCheck = std::function<bool(std::string_view)>;

OriginCheck origin_check(std::vector<std::string> exact_origins) {
    return [exact_origins](std::string_view origin) {
        if (exact_origins.empty())
            return is_extension_origin(origin);
        return std::find(exact_origins.begin(), exact_origins.end(), origin) != exact_origins.end();
    };
}

// Only the extension may read responses from a browser; requests without Origin are untouched.
net::Middleware cors_layer(OriginCheck allowed) {
    net::Middleware layer;
    layer.before = [allowed](net::HttpServerRequest& request) -> std::optional<net::HttpServerResponse> {
        if (request.method != "OPTIONS")
            return std::nullopt;
        auto origin = request.header("Origin");
        if (!origin || !request.header("Access-Control-Request-Method"))
            return std::nullopt;
        net::HttpServerResponse response;
        response.status = 200;
        if (allowed(*origin)) {
            response.headers.set("Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,OPTIONS");
            response.headers.set("Access-Control-Allow-Headers", "content-type,x-client-name,x-instance-id,authorization");
            response.headers.set("Access-Control-Max-Age", "600");
        }
        return response;
    };
    layer.after = [allowed](const net::HttpServerRequest& request, net::HttpServerResponse& response) {
        response.headers.set("Vary", vary_value);
        if (auto origin = request.header("Origin"); origin && allowed(*origin))
            response.headers.set("Access-Control-Allow-Origin", std::string(*origin));
    };
    return layer;
}

// Unknown paths answer 404 with an empty body.
net::Middleware empty_not_found() {
    net::Middleware layer;
    layer.after = [](const net::HttpServerRequest& request, net::HttpServerResponse& response) {
        if (response.status == 404 && request.route.empty()) {
            response.body.clear();
            response.headers.remove("Content-Type");
        }
    };
    return layer;
}

net::HttpServerResponse gate_reply(rest::GateReply reply) {
    net::HttpServerResponse response;
    response.status = static_cast<int>(reply.status);
    for (auto& [name, value] : reply.headers)
        response.headers.set(name, value);
    response.body = std::move(reply.body);
    return response;
}

net::AsyncHttpHandler wrap(AppState state, RouteHandler handler, bool gated, OriginCheck allowed) {
    if (!gated)
        return [state, handler](net::HttpServerRequest& request) { return handler(state, request); };
    return [state, handler, allowed](net::HttpServerRequest& request) -> boost::asio::awaitable<net::HttpServerResponse> {
        // A web page may send simple requests here without reading the answer; the platform
        // routes act in the signed-in browser, so a foreign page is turned away before anything runs.
        if (auto origin = request.header("Origin"); origin && !allowed(*origin)) {
            module_log.warn("[REST] refused platform request from a web origin");
            co_return restapi::handler::json_err(403, "origin not allowed");
        }
        // HEAD runs the GET handler, bridge request included: it is paced as the GET.
        const std::string_view method = request.method == "HEAD" ? std::string_view("GET") : request.method;
        rest::GateRequest gate_request{method, request.path, request.query, request.header("x-instance-id")};
        const std::string* body = rest::gate_needs_body(gate_request) ? &request.body : nullptr;
        auto decision = rest::rate_limit_gate(*state.rate_limiter, gate_request, body);
        if (auto* refused = std::get_if<rest::GateRefused>(&decision))
            co_return gate_reply(std::move(refused->reply));
        if (auto* admitted = std::get_if<rest::GateAdmitted>(&decision)) {
            auto guard = std::move(admitted->guard);
            auto response = co_await handler(state, request);
            if (response.status >= 200 && response.status < 300)
                guard.disarm();
            co_return response;
        }
        co_return co_await handler(state, request);
    };
}

void mount_group(net::HttpServer& http, const AppState& state, const RouteGroup& group, bool gated,
                 std::size_t limit, const OriginCheck& allowed) {
    for (const auto& route : group.routes()) {
        auto path = route.path == "/" ? group.prefix() : group.prefix() + route.path;
        http.add_async(route.method, path, wrap(state, route.handler, gated, allowed), net::RouteOptions{limit});
        if (route.method != "GET")
            continue;
        // HEAD is the GET handler's answer without its body.
        auto get = wrap(state, route.handler, gated, allowed);
        http.add_async("HEAD", path, [get](net::HttpServerRequest& request) -> boost::asio::awaitable<net::HttpServerResponse> {
            auto response = co_await get(request);
            response.body.clear();
            co_return response;
        }, net::RouteOptions{limit});
    }
}

void build_router(net::HttpServer& http, const Handler& handler) {
    auto state = handler.clone_state();
    std::vector<std::string> hosts;
    bool exposed = false;
    for (const auto& address : handler.config.rest.listen) {
        hosts.push_back(util::to_lower_ascii(address.host));
        exposed = exposed || (address.enabled && !is_loopback_listen_host(address.host));
    }
    http.use(host_guard(std::move(hosts), exposed));
    auto allowed = origin_check(handler.config.extension_origins);
    http.use(cors_layer(allowed));
    http.use(empty_not_found());

    RouteGroup root("");
    root.add("GET", "/api/v1/plugins", handler::plugin_list);
    root.add("POST", "/api/v1/plugins/:client_name/invoke", handler::plugin_invoke);
    root.add("GET", "/api/v1/instances", handler::instances);
    root.add("GET", "/api/v1/docs", handler::api_docs);
    root.add("POST", "/api/v1/x/oauth/access-token", handler::x_oauth_access_token);
    root.add("GET", "/oauth/callback", handler::x_oauth_callback);
    root.add("POST", "/api/v1/feishu/send", handler::feishu_send);

    RouteGroup tasks("/api/v1/tasks");
    tasks.add("POST", "/", task_handler::create_task);
    tasks.add("GET", "/:task_id", task_handler::get_task);
    tasks.add("POST", "/:task_id/seal", task_handler::seal_input);
    tasks.add("POST", "/:task_id/start", task_handler::start_task);
    tasks.add("POST", "/:task_id/cancel", task_handler::cancel_task);
    tasks.add("POST", "/:task_id/result", task_handler::upload_result);
    tasks.add("GET", "/:task_id/result", task_handler::get_result);
    tasks.add("PUT", "/:task_id/input/:part_index", task_handler::write_input_part);
    tasks.add("GET", "/:task_id/input/:part_index", task_handler::read_input_part);

    std::vector<std::pair<std::string, std::function<void(RouteGroup&)>>> extra;
    {
        std::lock_guard lock(contributions_mutex);
        extra = contributions();
    }
    for (const auto& layout : group_layouts) {
        RouteGroup group(layout.prefix);
        if (group.prefix() == tasks.prefix())
            group = tasks;
        rest::mount_platform_routes(group);
        for (const auto& [prefix, mount] : extra)
            if (prefix == layout.prefix)
                mount(group);
        mount_group(http, state, group, layout.gated, layout.body_limit, allowed);
    }
    mount_group(http, state, root, false, 2 * mib, allowed);
}

}  // namespace

void RouteGroup::add(std::string method, std::string path, RouteHandler handler) {
    routes_.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

void register_route_group(std::string prefix, std::function<void(RouteGroup&)> mount) {
    std::lock_guard lock(contributions_mutex);
    contributions().emplace_back(std::move(prefix), std::move(mount));
}

void clear_route_groups() {
    std::lock_guard lock(contributions_mutex);
    contributions().clear();
}

bool is_allowed_host(std::string_view host_header, const std::vector<std::string>& allowed_hosts) {
    auto host = util::to_lower_ascii(host_header);
    if (host.starts_with("[")) {
        const auto close = host.find(']');
        if (close == std::string::npos)
            return false;
        host = host.substr(1, close - 1);
    } else if (const auto colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
        host = host.substr(0, colon);
    }
    if (host == "localhost" || host.ends_with(".localhost") || host == "::1")
        return true;
    if (host.starts_with("127.")) {
        int dots = 0;
        for (char c : host) {
            if (c == '.')
                ++dots;
            else if (c < '0' || c > '9')
                return false;
        }
        return dots == 3;
    }
    // A configured listen host other than a wildcard is how this machine is reached on purpose.
    return std::any_of(allowed_hosts.begin(), allowed_hosts.end(), [&](const std::string& allowed) {
        return allowed == host && allowed != "0.0.0.0" && allowed != "::";
    });
}

net::Middleware host_guard(std::vector<std::string> allowed_hosts, bool exposed) {
    net::Middleware guard;
    guard.before = [allowed_hosts, exposed](net::HttpServerRequest& request) -> std::optional<net::HttpServerResponse> {
        auto host = request.header("Host");
        if (!host && exposed) {
            module_log.warn("[REST] refused request without a Host header on a non-loopback listener");
            return handler::json_err(403, "host required");
        }
        if (!host || is_allowed_host(*host, allowed_hosts))
            return std::nullopt;
        module_log.warn("[REST] refused request with non-loopback Host header");
        return handler::json_err(403, "host not allowed");
    };
    return guard;
}

util::Result<std::shared_ptr<Server>> Server::start(std::shared_ptr<Handler> handler) {
    std::shared_ptr<Server> server(new Server());
    server->handler_ = handler;
    net::HttpServerOptions options;
    options.max_body_bytes = 2 * mib;
    server->http_ = std::make_shared<net::HttpServer>(runtime::Runtime::global().executor(), options);
    build_router(*server->http_, *handler);
    std::set<std::string> seen;
    for (const auto& address : handler->config.rest.listen) {
        if (!address.enabled)
            continue;
        const auto text = config::address_text(address);
        if (!seen.insert(text).second)
            continue;
        auto port = server->http_->listen(address.host, address.port);
        if (!port) {
            server->stop_blocking();
            return util::fail(port.error());
        }
        module_log.info("[REST] listening on {}", text);
        server->ports_.push_back(*port);
    }
    return server;
}

Server::~Server() {
    if (http_)
        module_log.debug("[REST] server dropped without stop");
}

void Server::stop_blocking() {
    auto http = std::move(http_);
    if (http)
        http->stop(std::chrono::seconds(2));
}

boost::asio::awaitable<void> Server::stop() {
    auto http = std::move(http_);
    if (!http)
        co_return;
    auto job = [http] { http->stop(std::chrono::seconds(2)); };
    auto stopped = co_await runtime::spawn_blocking("rest server stop", std::move(job));
    (void)stopped;
}

}  // namespace rudevezivi::services::local_bridge::restapi

#include "net/detail/http_router.hpp"

#include <algorithm>

namespace rudevezivi::net {
namespace detail {
namespace {

std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> parts;
    if (path.starts_with('/'))
        path.remove_prefix(1);
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        parts.push_back(path.substr(start, slash - start));
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return parts;
}

}  // namespace

std::vector<Router::Segment> Router::parse(std::string_view pattern) {
    std::vector<Segment> segments;
    for (const auto part : split_path(pattern)) {
        if (part.starts_with(':'))
            segments.push_back({SegmentKind::Param, std::string(part.substr(1))});
        else if (part.starts_with('*'))
            segments.push_back({SegmentKind::Rest, std::string(part.substr(1))});
        else
            segments.push_back({SegmentKind::Literal, std::string(part)});
    }
    return segments;
}

bool Router::match(const std::vector<Segment>& segments, const std::vector<std::string>& path,
                   std::vector<std::pair<std::string, std::string>>& params) {
    params.clear();
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const auto& segment = segments[i];
        if (segment.kind == SegmentKind::Rest) {
            std::string rest;
            for (std::size_t j = i; j < path.size(); ++j) {
                if (j > i)
                    rest.push_back('/');
                rest += path[j];
            }
            params.emplace_back(segment.text, std::move(rest));
            return true;
        }
        if (i >= path.size())
            return false;
        if (segment.kind == SegmentKind::Literal) {
            if (segment.text != path[i])
                return false;
            continue;
        }
        if (path[i].empty())
            return false;
        params.emplace_back(segment.text, path[i]);
    }
    return segments.size() == path.size();
}

void Router::add(Route route) {
    auto segments = parse(route.pattern);
    routes_.push_back(Entry{std::move(route), std::move(segments)});
}

RouteLookup Router::find(std::string_view method, std::string_view path) const {
    std::vector<std::string> decoded;
    for (const auto part : split_path(path))
        decoded.push_back(percent_decode(part));

    RouteLookup lookup;
    const Entry* best = nullptr;
    std::vector<int> best_rank;
    std::vector<std::pair<std::string, std::string>> params;
    for (const auto& entry : routes_) {
        if (!match(entry.segments, decoded, params))
            continue;
        if (std::find(lookup.allowed_methods.begin(), lookup.allowed_methods.end(), entry.route.method) ==
            lookup.allowed_methods.end())
            lookup.allowed_methods.push_back(entry.route.method);
        if (entry.route.method != method)
            continue;
        // Literal segments outrank parameters, which outrank a rest capture, position by position.
        std::vector<int> rank;
        for (const auto& segment : entry.segments)
            rank.push_back(segment.kind == SegmentKind::Literal ? 2 : segment.kind == SegmentKind::Param ? 1 : 0);
        if (best && !(rank > best_rank))
            continue;
        best = &entry;
        best_rank = std::move(rank);
        lookup.params = params;
    }
    if (best)
        lookup.route = &best->route;
    return lookup;
}

}  // namespace detail

std::string HttpServerRequest::param(std::string_view name) const {
    for (const auto& [key, value] : params) {
        if (key == name)
            return value;
    }
    return {};
}

std::optional<std::string> find_query_param(std::string_view query, std::string_view name) {
    std::size_t start = 0;
    while (start <= query.size()) {
        const auto end = std::min(query.find('&', start), query.size());
        const auto pair = query.substr(start, end - start);
        const auto equals = pair.find('=');
        const auto key = percent_decode(pair.substr(0, equals), true);
        if (key == name && !pair.empty())
            return equals == std::string_view::npos ? std::string() : percent_decode(pair.substr(equals + 1), true);
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::string> HttpServerRequest::query_param(std::string_view name) const {
    return find_query_param(query, name);
}

HttpServerResponse text_response(int status, std::string text, std::string content_type) {
    HttpServerResponse response;
    response.status = status;
    response.headers.set("Content-Type", std::move(content_type));
    response.body = std::move(text);
    return response;
}

HttpServerResponse json_response(int status, const util::Json& body) {
    return text_response(status, util::to_compact_json(body), "application/json");
}

HttpServerResponse json_error(int status, std::string_view message) {
    return json_response(status, util::Json{{"error", message}});
}

HttpServerResponse sse_response(StreamProducer producer) {
    HttpServerResponse response;
    response.headers.set("Content-Type", "text/event-stream");
    response.headers.set("Cache-Control", "no-cache");
    response.stream = std::move(producer);
    return response;
}

Middleware cors_middleware(CorsOptions options) {
    auto shared = std::make_shared<const CorsOptions>(std::move(options));
    auto allowed = [shared](const HttpServerRequest& request) -> std::optional<std::string> {
        const auto origin = request.header("Origin");
        if (!origin || !shared->allow_origin || !shared->allow_origin(*origin))
            return std::nullopt;
        return std::string(*origin);
    };
    Middleware middleware;
    middleware.before = [shared, allowed](HttpServerRequest& request) -> std::optional<HttpServerResponse> {
        if (!request.header("Origin"))
            return std::nullopt;
        const bool preflight = request.method == "OPTIONS" && request.header("Access-Control-Request-Method");
        const auto origin = allowed(request);
        if (!origin) {
            if (preflight || shared->refuse_disallowed)
                return json_error(403, "origin not allowed");
            return std::nullopt;
        }
        if (!preflight)
            return std::nullopt;
        HttpServerResponse response;
        response.status = 204;
        response.headers.set("Access-Control-Allow-Methods", shared->allow_methods);
        if (!shared->allow_headers.empty())
            response.headers.set("Access-Control-Allow-Headers", shared->allow_headers);
        else if (const auto requested = request.header("Access-Control-Request-Headers"))
            response.headers.set("Access-Control-Allow-Headers", std::string(*requested));
        response.headers.set("Access-Control-Max-Age", std::to_string(shared->max_age.count()));
        return response;
    };
    middleware.after = [shared, allowed](const HttpServerRequest& request, HttpServerResponse& response) {
        if (!request.header("Origin"))
            return;
        response.headers.add("Vary", "Origin");
        const auto origin = allowed(request);
        if (!origin)
            return;
        response.headers.set("Access-Control-Allow-Origin", *origin);
        if (shared->allow_credentials)
            response.headers.set("Access-Control-Allow-Credentials", "true");
        if (!shared->expose_headers.empty())
            response.headers.set("Access-Control-Expose-Headers", shared->expose_headers);
    };
    return middleware;
}

}  // namespace rudevezivi::net

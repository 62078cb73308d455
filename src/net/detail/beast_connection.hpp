#pragma once

// Shared by the HTTP and WebSocket server sources only: it pulls in Beast.

#include "net/http_server.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <functional>

namespace rudevezivi::net::detail {

// Hooks through which the HTTP server reaches a connection that another component took over.
// Both run on the connection's strand.
struct ConnectionControl {
    std::function<void()> begin_stop;   // the server began a graceful stop
    std::function<void()> force_close;  // the grace period is over
};

// An upgrade request handed to an UpgradeHandler, which takes the stream over.
struct UpgradedConnection {
    boost::beast::tcp_stream stream;
    boost::beast::flat_buffer buffer;  // bytes read past the request
    boost::beast::http::request<boost::beast::http::string_body> request;
    HttpServerRequest info;
    ConnectionControl& control;
    // Middleware `after` hooks, for responses the handler writes itself.
    std::function<void(HttpServerResponse&)> finish_response;
};

// Writes a buffered response (a streamed one is answered 500).
boost::asio::awaitable<boost::beast::error_code> write_response(boost::beast::tcp_stream& stream,
                                                                 unsigned http_version, HttpServerResponse response,
                                                                 bool keep_alive);

}  // namespace rudevezivi::net::detail

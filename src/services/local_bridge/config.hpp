#pragma once

#include "services/local_bridge/websocket/server.hpp"

#include <cstdint>
#include <string>
#include <vector>

// The start configuration of one bridge run.
namespace rudevezivi::services::local_bridge::config {

using ListenAddress = websocket::ListenAddress;

struct ServiceConfig {
    std::vector<ListenAddress> listen;
};

struct Config {
    ServiceConfig ws;
    ServiceConfig rest;
    std::uint64_t timeout_ms = 30000;
    std::uint64_t publish_timeout_ms = 300000;
    std::uint64_t sync_interval_ms = 60000;
    // Exact origins allowed to read REST responses cross-origin. Empty: any browser-extension
    // origin (chrome-extension://, moz-extension://, ...), the same rule the WebSocket upgrade uses.
    std::vector<std::string> extension_origins;
};

// "ip:port".
std::string address_text(const ListenAddress& address);

}  // namespace rudevezivi::services::local_bridge::config

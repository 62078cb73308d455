#pragma once

#include "util/json.hpp"

#include <chrono>
#include <string>

namespace rudevezivi::services::local_bridge::websocket {

// A copy of one registered extension session, taken at one moment.
struct InstanceSnapshot {
    std::string client_name;
    std::string instance_id;
    std::string instance_name;   // written only when not empty
    std::string client_version;  // written only when not empty
    std::chrono::system_clock::time_point connected_at;
    std::chrono::system_clock::time_point last_seen_at;
    std::string x_screen_name;  // written only when not empty
    bool is_temporary = false;  // the instance id begins with "tmp-"
};

// Keys "clientName", "instanceId", "instanceName", "clientVersion", "connectedAt", "lastSeenAt",
// "xScreenName", "isTemporary" in this order.
util::Json to_json(const InstanceSnapshot& snapshot);

// RFC 3339 in UTC ending in "Z"; the fraction is left out when zero, else 3, 6 or 9 digits.
std::string format_utc_rfc3339(std::chrono::system_clock::time_point at);

}  // namespace rudevezivi::services::local_bridge::websocket

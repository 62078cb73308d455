#include "services/local_bridge/websocket/snapshot.hpp"

#include <fmt/format.h>

#include <ctime>

namespace rudevezivi::services::local_bridge::websocket {

std::string format_utc_rfc3339(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    const auto seconds = floor<std::chrono::seconds>(at);
    const auto nanos = duration_cast<nanoseconds>(at - seconds).count();
    const std::time_t whole = system_clock::to_time_t(system_clock::time_point(seconds));
    std::tm utc{};
    gmtime_r(&whole, &utc);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1,
                                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0)
            out += fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0)
            out += fmt::format(".{:06}", nanos / 1'000);
        else
            out += fmt::format(".{:09}", nanos);
    }
    out += 'Z';
    return out;
}

util::Json to_json(const InstanceSnapshot& snapshot) {
    util::Json out = util::Json::object();
    out["clientName"] = snapshot.client_name;
    out["instanceId"] = snapshot.instance_id;
    if (!snapshot.instance_name.empty())
        out["instanceName"] = snapshot.instance_name;
    if (!snapshot.client_version.empty())
        out["clientVersion"] = snapshot.client_version;
    out["connectedAt"] = format_utc_rfc3339(snapshot.connected_at);
    out["lastSeenAt"] = format_utc_rfc3339(snapshot.last_seen_at);
    if (!snapshot.x_screen_name.empty())
        out["xScreenName"] = snapshot.x_screen_name;
    out["isTemporary"] = snapshot.is_temporary;
    return out;
}

}  // namespace rudevezivi::services::local_bridge::websocket

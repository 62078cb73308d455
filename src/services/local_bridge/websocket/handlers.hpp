#pragma once

#include "services/local_bridge/types/payloads.hpp"
#include "util/result.hpp"

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace rudevezivi::services::local_bridge::websocket {

// Reports browser-extension instances to the account side. Called from io threads while the
// server holds the handler slot's read lock: return promptly, hand longer work to a task of
// your own, and never install a handler from inside a call.
class InstanceLifecycleHandler {
public:
    virtual ~InstanceLifecycleHandler() = default;
    // After a hello, and after each ping of an instance that has announced itself.
    virtual void on_instance_connected(std::string_view client_name, std::string_view instance_id) = 0;
    // After a session closes for any reason but replacement by a newer session.
    virtual void on_instance_disconnected(std::string_view client_name, std::string_view instance_id) = 0;
    // The account list of a ping (possibly empty; not called when the ping has none).
    virtual void on_ping_accounts(std::string_view client_name, std::string_view instance_id,
                                  const std::vector<types::PingAccountStatus>& accounts) = 0;
};

// What the server needs of the upload task system: the ownership check and the state moves
// driven by the extension's task events, and the failing of a closed session's tasks. Errors
// are the task system's own texts; the server logs them.
class UploadTaskHandler {
public:
    virtual ~UploadTaskHandler() = default;
    virtual util::Result<void> ensure_owner(std::string_view task_id, std::string_view client_name,
                                            std::string_view instance_id) = 0;
    virtual util::Result<void> mark_running(std::string_view task_id, std::string_view phase, double progress) = 0;
    virtual util::Result<void> mark_completed(std::string_view task_id, std::string_view result_ref) = 0;
    virtual util::Result<void> mark_failed(std::string_view task_id, std::string_view phase,
                                           std::string_view error_code, std::string_view error_message) = 0;
    virtual util::Result<void> mark_cancelled(std::string_view task_id, std::string_view phase) = 0;
    virtual void handle_session_disconnect(std::string_view client_name, std::string_view instance_id) = 0;
};

// Publishes "vorizevovid-instances-changed" with the number of registered instances. The
// application installs it (app_events); it must not fail its caller.
using InstancesChangedSink = std::function<void(std::size_t instance_count)>;

}  // namespace rudevezivi::services::local_bridge::websocket

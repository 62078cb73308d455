#pragma once

#include "services/local_bridge/websocket/handlers.hpp"

#include <functional>
#include <memory>
#include <string>

// Keeps the account-instance index in step with the extension's reports until a workspace's
// account state takes over: a ping's "logged_in" account with a user id binds the reporting
// instance, every other report of a platform unbinds it, a disconnect unbinds all platforms.
namespace rudevezivi::services::vorizevovid {

class IndexFeed : public local_bridge::websocket::InstanceLifecycleHandler {
public:
    // `on_accounts_changed` publishes the UI's account events (may be empty).
    explicit IndexFeed(std::function<void(std::string event)> on_accounts_changed = {});
    void on_instance_connected(std::string_view client_name, std::string_view instance_id) override;
    void on_instance_disconnected(std::string_view client_name, std::string_view instance_id) override;
    void on_ping_accounts(std::string_view client_name, std::string_view instance_id,
                          const std::vector<local_bridge::types::PingAccountStatus>& accounts) override;

private:
    std::function<void(std::string)> publish_;
};

// Attaches a feed to the running bridge (kept for its restarts); false when none runs.
bool attach_index_feed(std::shared_ptr<IndexFeed> feed);

}  // namespace rudevezivi::services::vorizevovid

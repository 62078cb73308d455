#include "publish/session_registry.hpp"

#include "util/log_target.hpp"

#include <atomic>
#include <map>
#include <mutex>

namespace rudevezivi::session_cancel_registry {

namespace {
std::mutex mutex;
std::map<std::string, std::shared_ptr<std::atomic<bool>>, std::less<>> tokens;
}  // namespace

void register_session(const std::string& session_id) {
    std::lock_guard lock(mutex);
    tokens[session_id] = std::make_shared<std::atomic<bool>>(false);
}
void cancel_session(const std::string& session_id) {
    std::lock_guard lock(mutex);
    if (auto it = tokens.find(session_id); it != tokens.end())
        it->second->store(true);
}
void remove_session(const std::string& session_id) {
    std::lock_guard lock(mutex);
    tokens.erase(session_id);
}
bool is_session_cancelled(const std::string& session_id) {
    std::lock_guard lock(mutex);
    auto it = tokens.find(session_id);
    return it != tokens.end() && it->second->load();
}

}  // namespace rudevezivi::session_cancel_registry

namespace rudevezivi::session_progress_registry {

namespace {
constexpr util::LogTarget module_log("rudevezivi::session_progress_registry");
std::mutex mutex;
std::map<std::string, std::shared_ptr<Reporter>, std::less<>> reporters;
}  // namespace

void set_reporter(const std::string& session_id, Reporter reporter) {
    std::lock_guard lock(mutex);
    reporters[session_id] = std::make_shared<Reporter>(std::move(reporter));
}
void remove_reporter(const std::string& session_id) {
    std::lock_guard lock(mutex);
    reporters.erase(session_id);
}
void report_session_progress(const std::string& session_id, const std::string& text) {
    std::shared_ptr<Reporter> reporter;
    {
        std::lock_guard lock(mutex);
        if (auto it = reporters.find(session_id); it != reporters.end())
            reporter = it->second;
    }
    if (!reporter) {
        module_log.debug("[SessionProgress] no reporter for session_id={}, dropping: {}", session_id, text);
        return;
    }
    (*reporter)(text);
}

}  // namespace rudevezivi::session_progress_registry

#include "services/local_bridge/user_text.hpp"

#include "services/session_constraints.hpp"

#include <mutex>
#include <shared_mutex>

namespace rudevezivi::services::local_bridge {
namespace {

std::shared_mutex predicate_mutex;
std::function<bool()> english_predicate;

}  // namespace

std::string user_text(std::string_view zh, std::string_view en) {
    {
        std::shared_lock lock(predicate_mutex);
        if (english_predicate)
            return std::string(english_predicate() ? en : zh);
    }
    return session_constraints::process_msg(zh, en);
}

void set_english_predicate(std::function<bool()> is_english) {
    std::unique_lock lock(predicate_mutex);
    english_predicate = std::move(is_english);
}

}  // namespace rudevezivi::services::local_bridge

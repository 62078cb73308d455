#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace rudevezivi::services::local_bridge {

// Picks the Chinese or the English form of a user-facing text of the bridge, by the interface
// language (session_constraints::process_msg) unless a predicate is installed.
std::string user_text(std::string_view zh, std::string_view en);

// Overrides the language rule (true: English); nullptr restores the interface language. Tests
// use it to pin one language.
void set_english_predicate(std::function<bool()> is_english);

}  // namespace rudevezivi::services::local_bridge

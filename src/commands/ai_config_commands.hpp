#pragma once

#include "commands/command_registry.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <string_view>

// The AI provider settings of the chat window ("get_ai_config", "save_ai_config") and the balance
// of the hosted relay's service token ("get_token_balance").
namespace rudevezivi::commands {

// Reads the relay's balance reply: an object with the signed 64-bit integer "balance" (other
// members ignored), or a one-element array holding it.
[[nodiscard]] util::Result<std::int64_t> parse_balance_reply(std::string_view body);

void register_ai_config_commands(CommandRegistry& registry);

}  // namespace rudevezivi::commands

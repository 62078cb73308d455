#pragma once

#include "radaviz/core/message.hpp"

#include <string>
#include <string_view>
#include <vector>

// What the Anthropic API refuses, removed from a conversation before it is sent.
namespace radaviz::api::message_normalization {

// Drops thinking made by other providers, empty blocks and messages, and cleans tool-call ids.
std::vector<core::Message> normalize_anthropic_messages(const std::vector<core::Message>& messages);

std::vector<core::Message> drop_foreign_thinking(std::vector<core::Message> messages);
std::vector<core::Message> remove_empty_message(std::vector<core::Message> messages);
std::vector<core::Message> scrub_tool_ids(std::vector<core::Message> messages, std::string (*scrub)(std::string_view));
// Every character but an ASCII letter, digit, "-" or "_" becomes one "_".
std::string scrub_anthropic_tool_id(std::string_view id);

}  // namespace radaviz::api::message_normalization

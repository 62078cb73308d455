#pragma once

#include "commands/command_registry.hpp"

// The chat window's session commands: create, load, activate, list, send and cancel.
namespace rudevezivi::commands {

void register_chat_commands(CommandRegistry& registry);
// Permission prompts, questions, permission rules, session metadata, delete and clear.
void register_chat_interaction_commands(CommandRegistry& registry);
// Saving a chat attachment through the save dialog.
void register_chat_attachment_commands(CommandRegistry& registry);

}  // namespace rudevezivi::commands

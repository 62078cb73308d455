#pragma once

#include "commands/command_registry.hpp"
#include "util/result.hpp"

#include <chrono>

// The prompt-template library commands: `prompt_templates_manifest_exists`,
// `read_local_prompt_template`, `read_local_prompt_templates` (inline) and
// `sync_prompt_templates` (background).
namespace rudevezivi::commands {
void register_prompt_templates_commands(CommandRegistry& registry);

// Starts the background task that keeps the library in step with the hosted service: the first
// run `first` after start, then every `every`. Failures are logged; the task ends at shutdown.
[[nodiscard]] util::Result<void> start_prompt_template_sync_task(std::chrono::seconds first = std::chrono::seconds(300),
                                                                 std::chrono::seconds every = std::chrono::seconds(3600));
}  // namespace rudevezivi::commands

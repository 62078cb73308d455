#pragma once

#include "radaviz/api/provider_types.hpp"
#include "radaviz/api/streaming.hpp"
#include "radaviz/api/types.hpp"
#include "radaviz/core/config_sections.hpp"

#include <optional>
#include <string>

namespace radaviz::query {
struct QueryConfig;
}

namespace radaviz::query::prompt {
// The system prompt of one request: the cacheable static block, then the per-turn dynamic block
// (empty parts left out).
[[nodiscard]] api::SystemPrompt build_system_prompt(const QueryConfig& config);
}  // namespace radaviz::query::prompt

namespace radaviz::query::managed_orchestrator {
// The instructions of a manager agent in manager/executor mode.
[[nodiscard]] std::string managed_agent_system_prompt(const core::config::ManagedAgentConfig& config);
}  // namespace radaviz::query::managed_orchestrator

namespace radaviz::query::stream {
// The Anthropic-shaped counterpart of a provider stream event; none for rate-limit reports.
[[nodiscard]] std::optional<api::AnthropicStreamEvent> map_to_anthropic_event(const api::StreamEvent& event);
}  // namespace radaviz::query::stream

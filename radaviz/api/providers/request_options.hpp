#pragma once

#include <nlohmann/json.hpp>

// Lays a request's per-model provider options over a finished request body; an option always wins.
// Options are applied in ascending byte order of their names.
namespace radaviz::api::request_options {

// Deep merge: objects meeting objects merge, anything else is replaced whole (null included).
void merge_maps(nlohmann::json& target, const nlohmann::json& source);

// Chat Completions: every option at the top level, "textVerbosity" as "verbosity" and
// "reasoningEffort" as "reasoning_effort". Options that are not a non-empty object change nothing.
void merge_openai_compatible_options(nlohmann::json& body, const nlohmann::json& options);

// Gemini generateContent: the generation options go inside "generationConfig" (created when absent),
// the rest at the top level afterwards. A "generationConfig" that is not an object is left as it is.
void merge_google_options(nlohmann::json& body, const nlohmann::json& options);

// Bedrock Converse: the four configuration objects merge deeply, everything else is replaced.
void merge_bedrock_options(nlohmann::json& body, const nlohmann::json& options);

}  // namespace radaviz::api::request_options

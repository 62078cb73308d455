#pragma once

#include "radaviz/api/registry.hpp"

namespace radaviz::api {

// Sets the registry's constructors for Gemini, Cohere, Bedrock, GitHub Copilot and the ChatGPT/Codex
// backend; the other members are left as they are.
ProviderConstructors with_vendor_constructors(ProviderConstructors make);

}  // namespace radaviz::api

#pragma once

#include "radaviz/api/registry.hpp"

namespace radaviz::api {

// The registry's constructors for the Chat Completions providers: the OpenAI-compatible presets and the
// custom endpoint, OpenAI, Azure OpenAI and free mode. The other members stay unset.
ProviderConstructors chat_provider_constructors();

}  // namespace radaviz::api

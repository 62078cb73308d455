#pragma once

// The conversation vocabulary in one include: messages, content blocks and their records.
#include "radaviz/core/content_block.hpp"
#include "radaviz/core/message.hpp"

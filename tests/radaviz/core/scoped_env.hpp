#pragma once

#include "support/scoped_env.hpp"

namespace radaviz::core::testing_env {

using ScopedEnv = rudevezivi::test_support::ScopedEnv;

}  // namespace radaviz::core::testing_env

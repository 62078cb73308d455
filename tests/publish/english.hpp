#pragma once

#include "services/settings_store.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace rudevezivi::test_support {

// A temporary home with the interface language set to English.
class EnglishTest : public testing::Test {
protected:
    EnglishTest() { services::settings_store::clear_cache(); }
    ~EnglishTest() override { services::settings_store::clear_cache(); }
    TempHome home_;
    ScopedEnv language_{"RUDEVEZIVI_LANGUAGE", "en-US"};
};

}  // namespace rudevezivi::test_support

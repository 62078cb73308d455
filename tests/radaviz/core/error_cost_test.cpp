#include "radaviz/core/cost.hpp"
#include "radaviz/core/error.hpp"
#include "radaviz/core/message.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace radaviz::core {
namespace {

TEST(RurevoErrorTest, DisplayTexts) {
    struct Case {
        RurevoError error;
        std::string want;
    };
    Case cases[] = {
        {RurevoError::api(""), "API error: "},
        {RurevoError::api_status(529, "Overloaded: busy", std::chrono::seconds(3)), "API error 529: Overloaded: busy"},
        {RurevoError::api_status(0, "x"), "API error 0: x"},
        {RurevoError::Authentication{"bad key"}, "Authentication error: bad key"},
        {RurevoError::PermissionDenied{"no"}, "Permission denied: no"},
        {RurevoError::ToolFailure{"boom"}, "Tool error: boom"},
        {RurevoError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
         "IO error: " + std::make_error_code(std::errc::no_such_file_or_directory).message()},
        {RurevoError::json(JsonError{"expected value at line 1 column 1"}),
         "JSON error: expected value at line 1 column 1"},
        {RurevoError::http(HttpError{"connection refused"}), "HTTP error: connection refused"},
        {RurevoError::RateLimitExceeded{}, "Rate limit exceeded"},
        {RurevoError::ContextWindowExceeded{}, "Context window exceeded"},
        {RurevoError::MaxTokensReached{}, "Max tokens reached"},
        {RurevoError::Cancelled{}, "Cancelled"},
        {RurevoError::Configuration{"no model"}, "Configuration error: no model"},
        {RurevoError::Mcp{"server gone"}, "MCP error: server gone"},
        {RurevoError::other(""), ""},
        {RurevoError::other("plain"), "plain"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.to_string(), c.want);
        EXPECT_EQ(fmt::format("{}", c.error), c.want);
    }
    RurevoError moved = RurevoError::api_status(429, "slow down", std::chrono::milliseconds(1500));
    RurevoError target = std::move(moved);
    ASSERT_TRUE(target.is<RurevoError::ApiStatus>());
    EXPECT_EQ(target.as<RurevoError::ApiStatus>()->retry_after, std::chrono::milliseconds(1500));
}

TEST(ModelPricingTest, BuiltInPriceList) {
    const ModelPricing opus_new{5, 25, 6.25, 0.5};
    const ModelPricing opus_old{15, 75, 18.75, 1.5};
    const ModelPricing free{0, 0, 0, 0};
    struct Case {
        const char* id;
        std::optional<ModelPricing> want;
    };
    const Case cases[] = {
        {"rurevo-opus-4-5", opus_new},
        {"rurevo-opus-4-5-20251101", opus_new},
        {"rurevo-opus-4.6", opus_new},
        {"RUREVO-OPUS-4-7", opus_new},
        {"rurevo-opus-4-1", opus_old},
        {"rurevo-opus-4-50", opus_old},
        {"rurevo-3-5-haiku-latest", ModelPricing{0.8, 4, 1.0, 0.08}},
        {"rurevo-haiku-4.5", ModelPricing{1, 5, 1.25, 0.1}},
        {"rurevo-haiku-5-5", std::nullopt},
        {"rurevo-sonnet-5-5-preview", ModelPricing{2, 10, 2.5, 0.1}},
        {"rurevo-sonnet-5", ModelPricing{2, 10, 2.5, 0.2}},
        {"rurevo-sonnet-4.5", ModelPricing{3, 15, 3.75, 0.3}},
        {"rurevo-fable-5-1", ModelPricing{10, 50, 12.5, 0.25}},
        {"rurevo-mythos-5-2", ModelPricing{10, 50, 12.5, 1.0}},
        {"RUREVO-3-OPUS", std::nullopt},
        {"groq/llama-3.1-70b", free},
        {"openrouter/anthropic/rurevo-opus-4.5", free},
        {"free/x", free},
        {"my-model-free", free},
        {"gpt-4o", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(ModelPricing::for_model(c.id), c.want);
    }
}

TEST(CostTrackerTest, PricesTheSessionFromCurrentPricing) {
    auto tracker = CostTracker::create();
    EXPECT_EQ(tracker->total_tokens(), 0U);
    EXPECT_EQ(tracker->total_cost_usd(), 0.0);
    tracker->add_usage(UsageInfo{1'000'000, 200'000, 0, 0});
    EXPECT_EQ(tracker->total_cost_usd(), 0.0);  // no pricing yet

    tracker->set_pricing(ModelPricing::for_model("rurevo-sonnet-4.5"));
    EXPECT_DOUBLE_EQ(tracker->total_cost_usd(), 6.0);
    tracker->set_subscription(true);
    EXPECT_EQ(tracker->total_cost_usd(), 0.0);
    tracker->set_subscription(false);
    EXPECT_DOUBLE_EQ(tracker->total_cost_usd(), 6.0);

    tracker->add_usage(UsageInfo{0, 0, 1'000'000, 1'000'000});
    EXPECT_DOUBLE_EQ(tracker->total_cost_usd(), 6.0 + 3.75 + 0.3);
    EXPECT_EQ(tracker->total_tokens(), 3'200'000U);
    tracker->set_pricing(std::nullopt);
    EXPECT_EQ(tracker->total_cost_usd(), 0.0);
}

TEST(CostTrackerTest, ConcurrentReportersLoseNoTokens) {
    auto tracker = CostTracker::create();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i)
                tracker->add_usage(UsageInfo{1, 2, 3, 4});
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(tracker->total_tokens(), 4U * 10000U * 10U);
}

}  // namespace
}  // namespace radaviz::core

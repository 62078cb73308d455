// Retry policy, retry headers, failure classification and provider error reading.
#include "radaviz/api/error_handling.hpp"
#include "radaviz/api/retry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace radaviz::api;
using namespace std::chrono_literals;
using radaviz::core::RurevoError;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

namespace {
// 2024-01-01T00:00:00Z plus 999 ns: the largest jitter.
const system_clock::time_point t0 = system_clock::time_point(std::chrono::seconds(1704067200)) + nanoseconds(999);
const system_clock::time_point t0_no_jitter = system_clock::time_point(std::chrono::seconds(1704067200));
}  // namespace

TEST(RetryPolicy, BackoffAndDelays) {
    const RetryConfig config;
    EXPECT_EQ(config.backoff(1, t0_no_jitter), 1s);
    EXPECT_EQ(config.backoff(0, t0_no_jitter), 1s);
    EXPECT_GT(config.backoff(1, t0), 750ms);
    EXPECT_LT(config.backoff(1, t0), 1s);
    EXPECT_EQ(config.backoff(5, t0_no_jitter), 16s);
    EXPECT_EQ(config.backoff(7, t0_no_jitter), 60s);
    EXPECT_EQ(config.backoff(40, t0_no_jitter), 60s);
    EXPECT_EQ(config.backoff(7, system_clock::time_point(-std::chrono::seconds(5))), 60s);

    RetryConfig wide;
    wide.max_delay = 120s;
    EXPECT_EQ(wide.delay_for(1, nanoseconds(90s), t0), 60s);
    RetryConfig narrow;
    narrow.max_delay = 30s;
    EXPECT_EQ(narrow.delay_for(1, nanoseconds(90s), t0), 30s);
    EXPECT_EQ(config.delay_for(3, nanoseconds(2s), t0), 2s);  // no jitter on a server delay
    EXPECT_EQ(config.delay_for(2, std::nullopt, t0_no_jitter), 2s);
}

TEST(RetryPolicy, RetryAfterHeaders) {
    struct Case {
        std::optional<std::string_view> ms;
        std::optional<std::string_view> seconds;
        std::optional<nanoseconds> expected;
    };
    const std::vector<Case> cases = {
        {"1500", "9", nanoseconds(1500ms)},
        {" 500 ", std::nullopt, nanoseconds(500ms)},
        {"-5", "3", nanoseconds(3s)},
        {"abc", std::nullopt, std::nullopt},
        {"inf", "2", nanoseconds(2s)},
        {std::nullopt, "2.5", nanoseconds(2500ms)},
        {std::nullopt, "-1", std::nullopt},
        {std::nullopt, "120", nanoseconds(120s)},
        {std::nullopt, "1e300", nanoseconds(std::chrono::seconds(1'000'000'000))},
        {std::nullopt, "Mon, 01 Jan 2024 00:00:10 GMT", nanoseconds(10s)},
        {std::nullopt, "Mon, 01 Jan 2024 01:00:10 +0100", nanoseconds(10s)},
        {std::nullopt, "Sun, 31 Dec 2023 23:00:00 GMT", nanoseconds(0)},
        {std::nullopt, "Thu, 01 Jan 1960 00:00:00 GMT", std::nullopt},
        {std::nullopt, "tomorrow", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(retry::parse_retry_after(c.ms, c.seconds, t0_no_jitter), c.expected)
            << c.ms.value_or("-") << " / " << c.seconds.value_or("-");
    }
    rudevezivi::net::HttpHeaders headers;
    headers.add("Retry-After", "2");
    EXPECT_EQ(retry::retry_after(headers, t0), nanoseconds(2s));
    headers.add("retry-after-ms", "50");
    EXPECT_EQ(retry::retry_after(headers, t0), nanoseconds(50ms));
}

TEST(RetryPolicy, Classification) {
    EXPECT_EQ(retry::classify_message("TOO MANY REQUESTS"), RetryClass::retry());
    EXPECT_EQ(retry::classify_message("too many requests: insufficient_quota"), RetryClass::fatal());
    EXPECT_EQ(retry::classify_message("something odd"), RetryClass::fatal());

    struct Case {
        RurevoError error;
        RetryClass expected;
    };
    std::vector<Case> cases;
    cases.push_back({RurevoError::api_status(503, "busy", nanoseconds(3s)), RetryClass::retry_after(3s)});
    cases.push_back({RurevoError::api_status(501, "busy", nanoseconds(3s)), RetryClass::fatal()});
    cases.push_back({RurevoError::api_status(529, "Overloaded: x"), RetryClass::retry()});
    cases.push_back({RurevoError::api_status(429, "credit balance too low"), RetryClass::fatal()});
    cases.push_back({RurevoError::api("connection error: refused"), RetryClass::retry()});
    cases.push_back({RurevoError::api("connection error: builder error"), RetryClass::fatal()});
    cases.push_back({RurevoError(RurevoError::Authentication{"overloaded"}), RetryClass::fatal()});
    cases.push_back({RurevoError(RurevoError::RateLimitExceeded{}), RetryClass::retry()});
    cases.push_back({RurevoError::http({"operation timed out"}), RetryClass::retry()});
    cases.push_back({RurevoError::other("Codex provider does not support streaming yet"), RetryClass::fatal()});
    for (const auto& c : cases)
        EXPECT_EQ(retry::classify_rurevo_error(c.error), c.expected) << c.error.to_string();

    EXPECT_EQ(retry::classify_stream_error("overloaded_error", "busy"), RetryClass::retry());
    EXPECT_EQ(retry::classify_stream_error("overloaded_error", "invalid x-api-key"), RetryClass::fatal());
    EXPECT_EQ(retry::classify_stream_error("invalid_request_error", "overloaded"), RetryClass::fatal());
    EXPECT_EQ(retry::classify_stream_error("weird", "connection reset by peer"), RetryClass::retry());
    EXPECT_EQ(retry::classify_stream_error("weird", "nope"), RetryClass::fatal());

    using P = ProviderError;
    const radaviz::core::ProviderId id("x");
    EXPECT_EQ(retry::classify_provider_error({id, P::RateLimited{nanoseconds(4s)}}), RetryClass::retry_after(4s));
    EXPECT_EQ(retry::classify_provider_error({id, P::ServerError{400, "m", std::nullopt, true}}), RetryClass::retry());
    EXPECT_EQ(retry::classify_provider_error({id, P::ServerError{500, "usage limit", std::nullopt, true}}), RetryClass::fatal());
    EXPECT_EQ(retry::classify_provider_error({id, P::Other{std::nullopt, "socket hang up", std::nullopt}}), RetryClass::retry());
    EXPECT_EQ(retry::classify_provider_error({id, P::Other{418, "socket hang up", std::nullopt}}), RetryClass::fatal());
    EXPECT_EQ(retry::classify_provider_error({id, P::AuthFailed{"overloaded"}}), RetryClass::fatal());
}

TEST(ErrorReading, ProviderErrorResponses) {
    using P = ProviderError;
    const radaviz::core::ProviderId id("openai");
    struct Case {
        std::uint16_t status;
        std::string body;
        std::string display;
        bool retryable = false;
    };
    const std::vector<Case> cases = {
        {429, R"({"error":{"message":"slow down"}})", "[openai] Rate limited"},
        {429, R"({"error":{"message":"You exceeded: insufficient_quota"}})", "[openai] Quota exceeded: You exceeded: insufficient_quota"},
        {502, "<html>Bad gateway</html>", "[openai] Server error 502: Received HTML error page \xE2\x80\x94 check provider endpoint configuration", true},
        {400, "<HTML>Request Entity Too Large</HTML>", "[openai] Context overflow: Received HTML error page \xE2\x80\x94 check provider endpoint configuration"},
        {400, R"({"error":{"message":"prompt is too long: 250000 tokens > 200000 maximum tokens"}})",
         "[openai] Context overflow: prompt is too long: 250000 tokens > 200000 maximum tokens (max 200000 tokens)"},
        {400, R"({"error":{"message":"m","code":"insufficient_quota","type":"invalid_request_error"}})", "[openai] Quota exceeded: m"},
        {400, R"({"error":{"message":"m","code":"whatever","type":"invalid_request_error"}})", "[openai] Error 400: m"},
        {400, R"({"error":{"message":"m","type":"invalid_request_error"}})", "[openai] Invalid request: m"},
        {401, R"({"detail":"bad key"})", "[openai] Authentication failed: bad key"},
        {404, R"({"message":"gone"})", "[openai] Model not found: unknown"},
        {413, "too big", "[openai] Context overflow: Request too large (413)"},
        {418, R"({"error":{"message":"teapot"}})", "[openai] Error 418: teapot"},
        {500, R"({"error":{"code":5}})", R"([openai] Server error 500: {"error":{"code":5}})", true},
        {501, "nope", "[openai] Server error 501: nope", false},
        {429, "rate limit: prompt is too long", "[openai] Rate limited"},
    };
    for (const auto& c : cases) {
        const P error = error_handling::parse_error_response(id, c.status, c.body);
        EXPECT_EQ(error.to_string(), c.display) << c.body;
        if (const auto* server = error.as<P::ServerError>()) {
            EXPECT_EQ(server->retryable, c.retryable) << c.body;
        }
        if (const auto* other = error.as<P::Other>()) {
            EXPECT_EQ(other->body, c.body);
        }
    }
    EXPECT_FALSE(error_handling::is_context_overflow("rate limit reached: maximum context length"));
    EXPECT_TRUE(error_handling::is_context_overflow("Input token count (5) EXCEEDS the maximum"));
    EXPECT_EQ(error_handling::extract_token_limit("context limit 1000 then max 10000000"), std::nullopt);
    EXPECT_EQ(error_handling::extract_token_limit("the max context is (131072)."), 131072u);
}

#pragma once

#include "services/local_bridge/rest/rate_limiter.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace rudevezivi::services::local_bridge::rest {

// Largest body the gate reads while looking for "instanceId".
inline constexpr std::size_t gate_body_limit = 64ULL * 1024 * 1024;

// What the gate needs of a REST request. `path` is the path as the client sent it (before any
// router prefix stripping), `query` the text after '?' (empty when none).
struct GateRequest {
    std::string_view method;
    std::string_view path;
    std::string_view query;
    std::optional<std::string_view> instance_header;  // value of "x-instance-id", if sent
};

// A finished HTTP answer of the gate itself.
struct GateReply {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // JSON
};

// The request names no paced action: run the next handler unchanged.
struct GatePassThrough {};
// Answer with `reply`; the next handler does not run.
struct GateRefused {
    GateReply reply;
};
// Run the next handler, disarm `guard` when its status is 2xx, then drop the guard.
struct GateAdmitted {
    RateLimitRollback guard;
    std::string bucket;
    std::string action;
};
using GateDecision = std::variant<GatePassThrough, GateRefused, GateAdmitted>;

// True when the gate must see the body before deciding: a paced POST or DELETE that names no
// instance in the query or the "x-instance-id" header. The caller then reads at most
// `gate_body_limit` bytes and passes them (or the read failure) to `rate_limit_gate`, and hands
// the same bytes on to the next handler.
bool gate_needs_body(const GateRequest& request);

// Paces one REST request of a platform route group. `body` is the body read for
// `gate_needs_body` (nullptr when not read); `body_read_failed` answers 413 before counting.
GateDecision rate_limit_gate(RateLimiter& limiter, const GateRequest& request, const std::string* body,
                             bool body_read_failed = false);

// The instance named by the query ("instanceId" key) or the header. `query_named_empty` tells
// that the query had the key with an empty value, which also silences the header.
struct GateInstance {
    std::optional<std::string> instance_id;
    bool query_named_empty = false;
};
GateInstance instance_from_query_or_header(std::string_view query, std::optional<std::string_view> header);

// Whole seconds of a wait, a started second counting as one.
std::uint64_t retry_after_seconds(std::uint64_t retry_after_ms);

// The bilingual explanation of a refusal.
std::string rate_limit_message(const RateLimitExceeded& refusal);

}  // namespace rudevezivi::services::local_bridge::rest

#pragma once

#include "util/json.hpp"

#include <optional>
#include <string>

// What each publish with an idempotency key did, so that a retry after a time-out or a lost
// connection never posts twice: a finished publish answers with its stored outcome, a publish
// whose final step may have reached the platform is not sent again, and a publishing task that
// was started is awaited rather than started anew. Process-wide, in memory.
namespace rudevezivi::publish_to_platform::publish_ledger {

enum class State {
    Running,    // an attempt is under way
    Uncertain,  // the last attempt ended without knowing whether the post went out
    Done,       // published; `outcome` is the answer
};

struct Entry {
    State state = State::Running;
    std::optional<std::string> task_id;  // the publishing task of the latest attempt
    util::Json outcome;
};

std::optional<Entry> find(const std::string& key);
// Starts an attempt; keeps the task id of an earlier one.
void begin(const std::string& key);
void set_task(const std::string& key, const std::string& task_id);
void mark_uncertain(const std::string& key);
void mark_done(const std::string& key, util::Json outcome);
// The attempt failed before anything could have been posted: a retry starts afresh.
void forget(const std::string& key);
void clear();

}  // namespace rudevezivi::publish_to_platform::publish_ledger

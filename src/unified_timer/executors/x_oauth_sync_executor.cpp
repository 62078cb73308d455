#include "unified_timer/executors/x_oauth_sync_executor.hpp"

#include "runtime/runtime.hpp"
#include "services/crypto_service.hpp"
#include "services/logging.hpp"
#include "task_database/task_database.hpp"
#include "util/time.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace rudevezivi::unified_timer {
namespace {

namespace logging = services::logging;
using task_database::TaskDatabase;
constexpr std::string_view log_target = "rudevezivi::unified_timer::executors::x_oauth_sync";

std::mutex g_factory_mutex;
XOAuthClientFactory g_factory;

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool trend_due(const std::optional<std::string>& last) {
    if (!last)
        return true;
    auto at = util::parse_rfc3339(*last);
    return !at || std::chrono::duration_cast<std::chrono::seconds>(util::Clock::now() - *at).count() >= 3600;
}

// "no_trend", "{h}h {m}m" since the time, or "parse_error".
std::string elapsed_text(const std::optional<std::string>& last) {
    if (!last)
        return "no_trend";
    auto at = util::parse_rfc3339(*last);
    if (!at)
        return "parse_error";
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(util::Clock::now() - *at).count();
    return fmt::format("{}h {}m", secs / 3600, (secs % 3600) / 60);
}

std::string opt_text(const std::optional<std::int64_t>& v) {
    return v ? fmt::format("Some({})", *v) : "None";
}

enum class Outcome { Updated, Reauth, Offline, Skipped, DbError };

constexpr std::size_t kMaxConcurrentAccounts = 4;

}  // namespace

void set_x_oauth_client_factory(XOAuthClientFactory factory) {
    std::lock_guard lock(g_factory_mutex);
    g_factory = std::move(factory);
}

XOAuthClientFactory x_oauth_client_factory() {
    return []() -> util::Result<std::shared_ptr<const XOAuthClient>> {
        XOAuthClientFactory current;
        {
            std::lock_guard lock(g_factory_mutex);
            current = g_factory;
        }
        if (!current)
            return util::fail("X OAuth client is not available");
        return current();
    };
}

XOAuthSyncExecutor::XOAuthSyncExecutor(std::shared_ptr<SharedTaskDatabase> database, std::optional<EventSink> events,
                                       XOAuthClientFactory factory)
    : database_(std::move(database)), events_(std::move(events)), factory_(std::move(factory)) {}

boost::asio::awaitable<util::Result<ExecutionResult>> XOAuthSyncExecutor::execute(ExecutionContext context) {
    const auto started = Clock::now();
    auto database = database_;
    auto events = events_;
    auto factory = factory_;
    auto publish = [events](const std::string& name, util::Json payload) {
        if (events && *events)
            (*events)(name, std::move(payload));
    };
    // The whole pass runs on the blocking pool: HTTP calls and database work are blocking.
    auto pass = [database, factory, publish, timer_id = context.timer_id]() -> util::Result<std::string> {
        auto crypto = services::CryptoService::create();
        if (!crypto)
            return util::fail(crypto.error());
        task_database::CipherAdapter cipher(*crypto);
        auto read = [&](TaskDatabase& db) { return db.get_all_x_oauth_accounts(cipher); };
        auto accounts = RDZ_TRY(database->run_here(read));
        if (accounts.empty()) {
            logging::info(log_target, "[x_oauth_sync] no accounts to sync, skipping (timer_id={})", timer_id);
            return std::string("X OAuth sync skipped: no accounts");
        }
        auto client = RDZ_TRY(factory());
        logging::info(log_target, "[x_oauth_sync] Parallel phase: {} accounts, max_concurrency={}", accounts.size(),
                      kMaxConcurrentAccounts);
        int updated = 0, refreshed = 0, reauth = 0, offline = 0, skipped = 0;
        // One account's step; accounts share nothing but the database (behind its mutex) and the
        // client (whose refresh is single-flight per X user).
        auto sync_one = [&](task_database::XOAuthAccount& account) -> std::pair<Outcome, bool> {
            const auto& id = account.x_user_id;
            bool was_refreshed = false;
            auto set_status = [&](const char* status) -> bool {
                auto write = [&](TaskDatabase& db) { return db.update_x_oauth_account_status(id, status); };
                return static_cast<bool>(database->run_here(write));
            };
            auto step = [&]() -> Outcome {
                if (account.expires_at && *account.expires_at <= unix_now() + 300) {
                    if (!account.refresh_token) {
                        logging::warn(log_target, "[x_oauth_sync] no refresh_token for {}, marking reauth_required", id);
                        return set_status("reauth_required") ? Outcome::Reauth : Outcome::DbError;
                    }
                    auto fresh = client->refresh_access_token(id, *account.refresh_token);
                    if (!fresh && fresh.error().revoked) {
                        logging::warn(log_target, "[x_oauth_sync] refresh token revoked for {}, marking reauth_required", id);
                        return set_status("reauth_required") ? Outcome::Reauth : Outcome::DbError;
                    }
                    if (!fresh) {
                        logging::warn(log_target, "[x_oauth_sync] temporary refresh failure for {}: {}", id, fresh.error().text);
                        return set_status("offline") ? Outcome::Offline : Outcome::DbError;
                    }
                    logging::info(log_target, "[x_oauth_sync] refreshed token for {}: new_expires_at={} refresh_token_rotated={}",
                                  id, opt_text(fresh->expires_at), fresh->refresh_token.has_value());
                    auto store = [&](TaskDatabase& db) {
                        return db.update_x_oauth_tokens(account.id, fresh->access_token,
                                                        fresh->refresh_token ? fresh->refresh_token : account.refresh_token,
                                                        fresh->expires_at, cipher);
                    };
                    if (auto stored = database->run_here(store); !stored) {
                        logging::error(log_target, "[x_oauth_sync] DB error for one account, isolating failure: {}", stored.error());
                        return Outcome::DbError;
                    }
                    if (!set_status("online"))
                        logging::warn(log_target, "[x_oauth_sync] mark_online failed for {}", id);
                    account.access_token = fresh->access_token;
                    was_refreshed = true;
                }
                if (account.connection_status == "online") {
                    auto last_read = [&](TaskDatabase& db) { return db.get_x_oauth_account_last_trend_time(id); };
                    auto last = database->run_here(last_read);
                    if (!last)
                        logging::warn(log_target, "[x_oauth_sync][Throttle] Failed to get last_trend_time for {}: {}", id,
                                      last.error());
                    const auto last_time = last ? *last : std::optional<std::string>();
                    const bool needed = trend_due(last_time);
                    logging::info(log_target, "[x_oauth_sync][Throttle] Account {} (online) | last_trend={} (elapsed={}) | needs_sync={}",
                                  id, last_time ? fmt::format("Some(\"{}\")", *last_time) : std::string("None"),
                                  elapsed_text(last_time), needed);
                    if (!needed) {
                        logging::info(log_target, "[x_oauth_sync][API] ❌ SKIP profile fetch for {} (trend throttled: last update < 1h)", id);
                        return Outcome::Skipped;
                    }
                } else {
                    logging::info(log_target, "[x_oauth_sync][Throttle] Account {} status={}, bypass throttle (attempting recovery)",
                                  id, account.connection_status);
                }
                logging::info(log_target, "[x_oauth_sync][API] ✅ CALL profile fetch API for {} - fetching from Twitter", id);
                auto profile = client->fetch_account_profile(account.access_token);
                if (!profile) {
                    const char* status = profile.error().unauthorized ? "reauth_required" : "offline";
                    if (profile.error().unauthorized)
                        logging::warn(log_target, "[x_oauth_sync] profile fetch 401/403 after refresh for {}, marking reauth_required", id);
                    else
                        logging::warn(log_target, "[x_oauth_sync] profile fetch failed for {}: {}", id, profile.error().text);
                    if (!set_status(status))
                        return Outcome::DbError;
                    publish("x-oauth-account-status-changed", util::Json{{"twitterId", id}, {"connectionStatus", status}});
                    return profile.error().unauthorized ? Outcome::Reauth : Outcome::Offline;
                }
                const auto& p = *profile;
                logging::info(log_target, "[x_oauth_sync] profile synced for {}: followers={} following={} tweets={}", id,
                              opt_text(p.followers), opt_text(p.following), opt_text(p.tweets));
                task_database::XOAuthProfile figures{p.username, p.name, p.avatar_url, p.followers, p.following, p.tweets, p.listed};
                auto write = [&](TaskDatabase& db) -> task_database::DbResult<void> {
                    if (auto done = db.update_x_oauth_account_profile_sync(id, p.username, p.name, p.avatar_url, "online"); !done)
                        return done;
                    if (!account.is_managed)
                        return {};
                    auto last = db.get_x_oauth_account_last_trend_time(id);
                    if (!last)
                        return std::unexpected(last.error());
                    if (trend_due(*last)) {
                        logging::info(log_target, "[x_oauth_sync][Trend] ✅ INSERT trend for {}: followers={}, following={}, tweets={}",
                                      id, opt_text(p.followers), opt_text(p.following), opt_text(p.tweets));
                        if (auto inserted = db.insert_x_oauth_account_trend(id, figures); !inserted)
                            logging::error(log_target, "[x_oauth_sync][Trend] ❌ Failed to insert trend: {}", inserted.error().message);
                        else
                            logging::info(log_target, "[x_oauth_sync][Trend] ✅ Trend inserted successfully");
                    } else {
                        logging::info(log_target, "[x_oauth_sync][Trend] ⏭️  UPDATE existing trend for {} (should_insert=false)", id);
                        if (auto refreshed_row = db.update_x_oauth_account_trend(id, figures); !refreshed_row)
                            logging::error(log_target, "[x_oauth_sync][Trend] ❌ Failed to update trend: {}",
                                           refreshed_row.error().message);
                    }
                    return {};
                };
                if (auto written = database->run_here(write); !written) {
                    logging::error(log_target, "[x_oauth_sync] DB error for one account, isolating failure: {}", written.error());
                    return Outcome::DbError;
                }
                publish("x-oauth-account-synced",
                        util::Json{{"twitterId", id},
                                   {"xUsername", p.username},
                                   {"xDisplayName", p.name},
                                   {"xAvatarUrl", p.avatar_url ? util::Json(*p.avatar_url) : util::Json(nullptr)},
                                   {"connectionStatus", "online"},
                                   {"followersCount", p.followers ? util::Json(*p.followers) : util::Json(nullptr)},
                                   {"followingCount", p.following ? util::Json(*p.following) : util::Json(nullptr)},
                                   {"tweetCount", p.tweets ? util::Json(*p.tweets) : util::Json(nullptr)},
                                   {"listedCount", p.listed ? util::Json(*p.listed) : util::Json(nullptr)}});
                return Outcome::Updated;
            };
            auto outcome = step();
            return {outcome, was_refreshed};
        };
        // At most kMaxConcurrentAccounts accounts at once; a worker takes the next account as soon
        // as its last one is done, and results are counted as they complete.
        std::mutex count_mutex;
        std::atomic<std::size_t> next{0};
        auto worker = [&] {
            for (std::size_t i = next++; i < accounts.size(); i = next++) {
                auto [outcome, was_refreshed] = sync_one(accounts[i]);
                std::lock_guard lock(count_mutex);
                switch (outcome) {
                case Outcome::Updated: ++updated; break;
                case Outcome::Reauth: ++reauth; break;
                case Outcome::Offline:
                case Outcome::DbError: ++offline; break;
                case Outcome::Skipped: ++skipped; break;
                }
                refreshed += was_refreshed ? 1 : 0;
            }
        };
        {
            std::vector<std::jthread> workers;
            const auto count = std::min<std::size_t>(kMaxConcurrentAccounts, accounts.size());
            for (std::size_t i = 1; i < count; ++i)
                workers.emplace_back(worker);
            worker();
        }
        const auto cutoff = task_database::format_rfc3339(task_database::Clock::now() - std::chrono::hours(24 * 30));
        auto prune = [&](TaskDatabase& db) { return db.prune_x_oauth_account_trend_older_than(cutoff); };
        if (auto pruned = database->run_here(prune); !pruned)
            logging::warn(log_target, "[x_oauth_sync] prune_x_oauth_account_trend failed: {}", pruned.error());
        publish("account-list-changed", util::Json{{"finishedAt", task_database::now_rfc3339()}});
        return fmt::format("X OAuth sync completed: total={}, updated={}, refreshed={}, reauth_required={}, offline={}, skipped={}",
                           accounts.size(), updated, refreshed, reauth, offline, skipped);
    };
    auto run_call = runtime::global().spawn_blocking("x oauth sync", std::move(pass));
    auto run = co_await std::move(run_call);
    if (!run)
        co_return util::fail(run.error());
    ExecutionResult result;
    result.timer_id = context.timer_id;
    result.message = *run;
    result.started_at = started;
    result.finished_at = Clock::now();
    result.duration_secs = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(result.finished_at - started).count()) / 1000.0;
    result.success = true;
    co_return result;
}

}  // namespace rudevezivi::unified_timer

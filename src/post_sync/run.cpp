#include "post_sync/run.hpp"

#include "post_sync/store.hpp"
#include "services/crypto_service.hpp"
#include "services/logging.hpp"
#include "services/session_constraints.hpp"
#include "services/settings_store.hpp"
#include "task_database/secret_cipher.hpp"
#include "task_database/task_database.hpp"
#include "task_database/time_text.hpp"
#include "unified_timer/account_state_bridge.hpp"
#include "unified_timer/executors/x_oauth_sync_executor.hpp"
#include "runtime/runtime.hpp"
#include "util/log_target.hpp"
#include "util/time.hpp"

#include <fmt/format.h>


namespace rudevezivi::post_sync {
namespace {

constexpr util::LogTarget module_log("rudevezivi::commands::tool_plaza");
using services::session_constraints::process_msg;
using task_database::PostSyncExecution;
using task_database::PostSyncPlatform;
using task_database::TaskDatabase;
using util::Json;

std::string instance_not_found() { return process_msg("实例不存在", "Instance not found"); }

void emit(const RunContext& context, const std::string& instance_id, const char* status,
          const std::optional<PostSyncExecution>& execution) {
    if (context.publish)
        context.publish("post-sync-status", status_payload(instance_id, status, execution));
}

std::string now_text(util::Clock::time_point now) { return task_database::format_rfc3339(now); }

util::Clock::time_point parse_or(const std::optional<std::string>& text, util::Clock::time_point fallback) {
    if (!text)
        return fallback;
    auto parsed = util::parse_rfc3339(*text);
    return parsed ? *parsed : fallback;
}

// Compact JSON with keys in ascending byte order (nlohmann's object keeps them sorted).
std::string compact(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json optional_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

}  // namespace

std::int64_t run_spacing_minutes(PostSyncPlatform platform) {
    const auto batch = batch_size(platform);
    const auto runs = (posts_per_cycle + batch - 1) / batch;
    return 120 / runs;
}

Json status_payload(const std::string& instance_id, const char* status, const std::optional<PostSyncExecution>& execution) {
    Json payload = Json::object();
    payload["instanceId"] = instance_id;
    payload["status"] = status;
    if (execution) {
        Json e;
        task_database::to_json(e, *execution);
        payload["execution"] = std::move(e);
    } else {
        payload["execution"] = nullptr;
    }
    return payload;
}

boost::asio::awaitable<util::Result<std::string>> resolve_x_oauth_access_token_with_refresh(
    std::shared_ptr<unified_timer::SharedTaskDatabase> database, std::string x_user_id) {
    auto job = [database, x_user_id]() -> util::Result<std::string> {
        auto crypto = services::CryptoService::create();
        if (!crypto)
            return util::fail(crypto.error());
        task_database::CipherAdapter cipher(*crypto);
        auto read = [&]() -> util::Result<task_database::XOAuthAccount> {
            auto lookup = [&](TaskDatabase& db) { return db.get_x_oauth_account_by_x_user_id(x_user_id, cipher); };
            auto account = database->run_here(lookup);
            if (!account)
                return util::fail(account.error());
            if (!*account)
                return util::fail(process_msg(fmt::format("OAuth 账号 {} 不存在", x_user_id),
                                              fmt::format("OAuth account {} not found", x_user_id)));
            return std::move(**account);
        };
        auto fresh = [](const task_database::XOAuthAccount& account) {
            return !account.expires_at || util::now_seconds() + 300 < *account.expires_at;
        };
        auto account = read();
        if (!account)
            return util::fail(account.error());
        if (fresh(*account))
            return account->access_token;
        module_log.info("[PostSync] OAuth token nearly expired for x_user_id={} expires_at={}, refreshing", x_user_id,
                        *account->expires_at);
        if (!account->refresh_token)
            return util::fail(process_msg("OAuth 账号缺少 refresh_token，请重新授权。",
                                          "The OAuth account is missing a refresh_token. Please re-authorize."));
        // The process's X client refreshes one account at a time, shared with the account sync: a
        // caller holding the same (rotating) refresh token gets the refresh already made.
        auto client = unified_timer::x_oauth_client_factory()();
        if (!client)
            return util::fail(client.error());
        auto refreshed = (*client)->refresh_access_token(x_user_id, *account->refresh_token);
        if (!refreshed) {
            if (!refreshed.error().revoked)
                return util::fail(process_msg(fmt::format("OAuth 令牌刷新失败: {}", refreshed.error().text),
                                              fmt::format("OAuth token refresh failed: {}", refreshed.error().text)));
            auto again = read();
            if (again && fresh(*again) && again->access_token != account->access_token)
                return again->access_token;
            auto mark = [&](TaskDatabase& db) { return db.update_x_oauth_account_status(x_user_id, "reauth_required"); };
            if (auto marked = database->run_here(mark); !marked)
                module_log.warn("[PostSync] mark_x_oauth_account_reauth_required failed for {}: {}", x_user_id,
                                marked.error());
            return util::fail(process_msg("OAuth refresh_token 已过期，请重新授权。",
                                          "The OAuth refresh_token has expired. Please re-authorize."));
        }
        const auto expires_at = refreshed->expires_at.value_or(util::now_seconds() + 7200);
        auto store = [&](TaskDatabase& db) {
            return db.update_x_oauth_tokens(account->id, refreshed->access_token,
                                            refreshed->refresh_token ? refreshed->refresh_token : account->refresh_token,
                                            expires_at, cipher);
        };
        if (auto stored = database->run_here(store); !stored)
            return util::fail(process_msg(fmt::format("新令牌写回失败: {}", stored.error()),
                                          fmt::format("Failed to write back the new token: {}", stored.error())));
        auto online = [&](TaskDatabase& db) { return db.update_x_oauth_account_status(x_user_id, "online"); };
        if (auto marked = database->run_here(online); !marked)
            module_log.warn("[PostSync] mark_x_oauth_account_online failed for {}: {}", x_user_id, marked.error());
        module_log.info("[PostSync] OAuth token refreshed for x_user_id={} new_expires_at={}", x_user_id, expires_at);
        return refreshed->access_token;
    };
    auto outcome_call = runtime::spawn_blocking("x oauth token", std::move(job));
    auto outcome = co_await std::move(outcome_call);
    co_return outcome;
}

boost::asio::awaitable<util::Result<PostSyncExecution>> run_post_sync(RunContext context, std::string instance_id,
                                                                      bool manual) {
    auto& db = *context.database;
    auto read_instance = [&]() -> boost::asio::awaitable<util::Result<task_database::ToolPlazaInstance>> {
        auto call = db.run("post sync instance",
                           [id = instance_id](TaskDatabase& d) { return store::get_tool_plaza_instance(d, id); });
        auto row = co_await std::move(call);
        if (!row)
            co_return util::fail(row.error());
        if (!*row)
            co_return util::fail(instance_not_found());
        co_return std::move(**row);
    };
    // 1-2. The instance and its account.
    auto first_call = read_instance();
    auto instance = co_await std::move(first_call);
    if (!instance)
        co_return util::fail(instance.error());
    if (!instance->account_id || detail::blank(*instance->account_id))
        co_return util::fail(process_msg("实例缺少 account_id，无法同步", "The instance is missing account_id and cannot be synced"));
    const std::string account_id = *instance->account_id;
    const bool was_paused = instance->status == task_database::ToolPlazaStatus::Paused;
    const bool is_x_oauth = instance->account_source == "x-oauth";
    module_log.info("[PostSync] instance={} account_source={} is_x_oauth={}", instance_id, instance->account_source,
                    is_x_oauth);
    std::optional<std::string> bridge_instance;
    std::optional<std::string> access_token;
    if (is_x_oauth) {
        // 3. The OAuth account must be online.
        auto crypto = services::CryptoService::create();
        if (!crypto)
            co_return util::fail(crypto.error());
        auto check_call = db.run("oauth account", [account_id, c = std::make_shared<services::CryptoService>(
                                                                  std::move(*crypto))](TaskDatabase& d) {
            task_database::CipherAdapter cipher(*c);
            return d.get_x_oauth_account_by_x_user_id(account_id, cipher);
        });
        auto account = co_await std::move(check_call);
        if (!account)
            co_return util::fail(account.error());
        if (!*account)
            co_return util::fail(process_msg(fmt::format("OAuth 账号 {} 不存在", account_id),
                                             fmt::format("OAuth account {} not found", account_id)));
        if ((*account)->connection_status != "online")
            co_return util::fail(process_msg(
                fmt::format("OAuth 账号 {} 不可用: {}", (*account)->x_username, (*account)->connection_status),
                fmt::format("OAuth account {} is not available: {}", (*account)->x_username,
                            (*account)->connection_status)));
        // 4. Its token.
        auto token_call = resolve_x_oauth_access_token_with_refresh(context.database, account_id);
        auto token = co_await std::move(token_call);
        if (!token) {
            module_log.warn("[PostSync] instance={} OAuth token resolve failed: {}", instance_id, token.error());
            co_return util::fail(token.error());
        }
        module_log.info("[PostSync] OAuth token resolved for x_user_id={} x_username={}", account_id,
                        (*account)->x_username);
        access_token = std::move(*token);
    } else {
        // 5. A managed account whose extension instance is known.
        const auto platform_name = task_database::diagnostic_name(instance->platform);
        std::optional<std::pair<std::string, unified_timer::AccountConnectionStatus>> binding;
        if (context.executors)
            binding = unified_timer::resolve_managed_binding(*context.executors, instance->platform, account_id);
        std::optional<std::string> refusal;
        if (!binding)
            refusal = process_msg(fmt::format("账号 {}（平台={}）未纳入管理，请先将该账号加入管理。", account_id, platform_name),
                                  fmt::format("Account {} (platform={}) is not managed. Please add this account to "
                                              "management first.",
                                              account_id, platform_name));
        else if (binding->second == unified_timer::AccountConnectionStatus::Offline)
            refusal = process_msg(fmt::format("账号 {}（平台={}）当前离线，本轮同步暂停。", account_id, platform_name),
                                  fmt::format("Account {} (platform={}) is currently offline. This sync round is "
                                              "paused.",
                                              account_id, platform_name));
        if (refusal) {
            module_log.warn("[PostSync] {}", *refusal);
            (void)services::logging::write_workspace_log(
                services::logging::WorkspaceLogKind::Ai, context.workspace, services::logging::WorkspaceLogLevel::Warn,
                "PostSync", *refusal,
                fmt::format("instance={} account_id={} platform={}", instance_id, account_id, platform_name));
            co_return util::fail(*refusal);
        }
        if (!binding->first.empty())
            bridge_instance = binding->first;
    }
    // 6. The cycle.
    auto now = util::Clock::now();
    module_log.info("[PostSync] run_post_sync: instance={} platform={} account_id={} vorizevovid_instance_id={} "
                    "range_days={}",
                    instance_id, task_database::diagnostic_name(instance->platform), account_id,
                    detail::opt(bridge_instance), instance->sync_range_days);
    auto reset_cycle = [&]() -> boost::asio::awaitable<util::Result<void>> {
        auto write_call = db.run("post sync cycle reset", [id = instance_id, start = now_text(now)](TaskDatabase& d) {
            return store::update_instance_sync_progress(d, id, std::nullopt, 0, std::nullopt, start);
        });
        auto written = co_await std::move(write_call);
        if (!written)
            co_return util::fail(written.error());
        auto again_call = read_instance();
        auto again = co_await std::move(again_call);
        if (!again)
            co_return util::fail(again.error());
        instance = std::move(again);
        co_return util::Result<void>{};
    };
    {
        const auto start = instance->sync_cycle_start_at ? util::parse_rfc3339(*instance->sync_cycle_start_at)
                                                         : util::Result<util::Clock::time_point>(util::fail(""));
        const bool expired =
            !start || std::chrono::duration_cast<std::chrono::seconds>(now - *start).count() >= cycle_seconds;
        if (expired) {
            const auto elapsed = start ? std::chrono::duration_cast<std::chrono::minutes>(now - *start).count() : 0;
            module_log.info("[PostSync] instance={} new cycle: previous_start={} elapsed_min={} fetched={}", instance_id,
                            detail::opt(instance->sync_cycle_start_at), elapsed, instance->sync_fetched_count);
            auto reset_call = reset_cycle();
            auto reset = co_await std::move(reset_call);
            if (!reset)
                co_return util::fail(reset.error());
        }
    }
    // 7. A full cycle.
    if (instance->sync_fetched_count >= posts_per_cycle) {
        const auto cycle_start = parse_or(instance->sync_cycle_start_at, now);
        if (!manual) {
            const auto next = now_text(cycle_start + std::chrono::seconds(cycle_seconds));
            module_log.info("[PostSync] instance={} cycle cap reached ({}); next_sync_at={}", instance_id,
                            instance->sync_fetched_count, next);
            auto write_call = db.run("post sync next", [id = instance_id, next](TaskDatabase& d) {
                return store::update_instance_next_sync(d, id, next, "idle");
            });
            auto written = co_await std::move(write_call);
            if (!written)
                co_return util::fail(written.error());
            PostSyncExecution skipped;
            skipped.id = "cap-short-circuit";
            skipped.instance_id = instance_id;
            skipped.started_at = now_text(now);
            skipped.ended_at = skipped.started_at;
            skipped.status = "skipped";
            skipped.error_message = process_msg(fmt::format("已达到 {} 条上限，2 小时后重置。", posts_per_cycle),
                                                fmt::format("Reached the {} limit. Resets in 2h.", posts_per_cycle));
            skipped.raw_output = compact(Json{{"capShortCircuit", true},
                                              {"fetchedCount", instance->sync_fetched_count},
                                              {"nextSyncAt", next}});
            co_return skipped;
        }
        module_log.info("[PostSync] instance={} manual run on a full cycle: resetting it now", instance_id);
        auto reset_call = reset_cycle();
        auto reset = co_await std::move(reset_call);
        if (!reset)
            co_return util::fail(reset.error());
    }
    // 8. The bridge is up and the account online.
    std::optional<VorizEvovidClient> client;
    if (!is_x_oauth) {
        auto config = services::settings_store::get_local_bridge_config();
        if (!config) {
            module_log.error("[PostSync] instance={} get_local_bridge_config failed: {}", instance_id, config.error());
            emit(context, instance_id, "failed", std::nullopt);
            co_return util::fail(config.error());
        }
        client.emplace(config->timeout_ms);
        auto instances_call = client->get_instances();
        auto instances = co_await std::move(instances_call);
        if (!instances) {
            module_log.warn("[PostSync] instance={} VorizEvovid offline, skipped: {}", instance_id, instances.error());
            co_return util::fail(process_msg(fmt::format("VorizEvovid 离线，已跳过同步: {}", instances.error()),
                                             fmt::format("VorizEvovid is offline; sync skipped: {}", instances.error())));
        }
        std::optional<unified_timer::AccountConnectionStatus> state;
        if (context.executors)
            state = unified_timer::get_account_connection_status(*context.executors, instance->platform, account_id);
        if (state != unified_timer::AccountConnectionStatus::Online) {
            module_log.warn("[PostSync] instance={} account {} is not online; skipped", instance_id, account_id);
            co_return util::fail(process_msg(fmt::format("账号 {} 离线，已跳过同步", account_id),
                                             fmt::format("Account {} is offline; sync skipped", account_id)));
        }
    }
    // 9. The run record.
    auto open_call = db.run("post sync open", [id = instance_id](TaskDatabase& d) -> task_database::DbResult<PostSyncExecution> {
        auto execution = store::create_post_sync_execution(d, id);
        if (!execution)
            return execution;
        if (auto status = store::set_instance_status(d, id, "running"); !status)
            module_log.warn("[PostSync] instance={} set status=running failed: {}", id, status.error().message);
        return execution;
    });
    auto opened = co_await std::move(open_call);
    if (!opened)
        co_return util::fail(opened.error());
    PostSyncExecution execution = std::move(*opened);
    emit(context, instance_id, "running", std::nullopt);
    // 10-11. One batch.
    std::optional<std::int64_t> cutoff;
    if (instance->sync_range_days >= 1)
        cutoff = util::now_seconds() - std::min<std::int64_t>(instance->sync_range_days, 36500) * 86400;
    std::string account_key = account_id;
    if (instance->platform == PostSyncPlatform::Tiktok) {
        auto row_call = db.run("tiktok account", [account_id](TaskDatabase& d) { return d.get_tiktok_account_by_id(account_id); });
        auto row = co_await std::move(row_call);
        if (row && *row && (*row)->sec_uid && !(*row)->sec_uid->empty())
            account_key = *(*row)->sec_uid;
    }
    std::optional<XOAuthService> service;
    FetchClient fetch_client = VorizEvovidFetch{client ? &*client : nullptr};
    if (is_x_oauth) {
        service.emplace(XOAuthService::configured_base_url());
        fetch_client = XOAuthFetch{&*service};
    }
    auto fetch_call = fetch_posts(fetch_client, *instance, account_key, bridge_instance,
                                  is_x_oauth ? std::optional(account_id) : std::nullopt, access_token,
                                  instance->sync_cursor, batch_size(instance->platform));
    auto fetched = co_await std::move(fetch_call);
    const auto ended = util::Clock::now();
    if (!fetched) {
        // 12. The fetch could not start.
        module_log.error("[PostSync] execution={} fetch failed early: {}", execution.id, fetched.error());
        const auto output = compact(Json{{"error", fetched.error()},
                                         {"pages", 0},
                                         {"postsFetched", 0},
                                         {"postsNew", 0},
                                         {"postsUpdated", 0},
                                         {"stopReason", nullptr}});
        const auto next = now_text(ended);
        auto close_call = db.run("post sync close", [id = instance_id, eid = execution.id, error = fetched.error(),
                                                     output, next, was_paused](TaskDatabase& d) -> task_database::DbResult<void> {
            if (auto done = store::complete_post_sync_execution(d, eid, "failure", 0, 0, 0, error, output); !done)
                return done;
            if (auto after = store::update_instance_after_sync(d, id, 0, "failure", output); !after)
                return after;
            module_log.info("[PostSync] instance={} run failed; retried on the next tick (next_sync_at={})", id, next);
            if (auto next_written = store::update_instance_next_sync(d, id, next, "idle"); !next_written)
                return next_written;
            if (was_paused)
                if (auto paused = store::pause_post_sync_instance(d, id); !paused)
                    module_log.warn("[PostSync] instance={} re-pause failed: {}", id, paused.error().message);
            return {};
        });
        auto closed = co_await std::move(close_call);
        if (!closed)
            co_return util::fail(closed.error());
        execution.ended_at = now_text(ended);
        execution.status = "failure";
        execution.error_message = fetched.error();
        execution.raw_output = output;
        emit(context, instance_id, "failed", execution);
        co_return execution;
    }
    // 13. Store the batch.
    std::int64_t stored = 0, inserted = 0, updated = 0, errors = 0;
    for (const auto& post : fetched->posts) {
        auto upsert_call = db.run("synced post", [post](TaskDatabase& d) -> task_database::DbResult<bool> {
            auto is_new = store::upsert_synced_post(d, post);
            if (!is_new)
                return is_new;
            if (auto marked = store::mark_comment_sync_needed(d, post.instance_id, post.platform_post_id,
                                                              post.comment_count);
                !marked)
                module_log.warn("[PostSync] mark_comment_sync_needed post_id={} failed: {}", post.platform_post_id,
                                marked.error().message);
            return is_new;
        });
        auto is_new = co_await std::move(upsert_call);
        if (!is_new) {
            module_log.warn("[PostSync] execution={} upsert post_id={} failed, skipping: {}", execution.id,
                            post.platform_post_id, is_new.error());
            ++errors;
            continue;
        }
        ++stored;
        ++(*is_new ? inserted : updated);
        module_log.info("[PostSync] upsert post_id={} is_new={} comment_count={}", post.platform_post_id, *is_new,
                        post.comment_count);
    }
    if (errors > 0)
        module_log.warn("[PostSync] execution={} upsert errors={}", execution.id, errors);
    // 14. Close the batch.
    const std::string status = !fetched->last_error ? "success" : stored == 0 ? "failure" : "partial";
    const std::int64_t new_total = instance->sync_fetched_count + stored;
    const bool reached_count = new_total >= posts_per_cycle;
    std::optional<std::string> last_post_at;
    if (!fetched->posts.empty())
        last_post_at = fetched->posts.back().posted_at;
    bool reached_time = false;
    if (cutoff && last_post_at)
        if (auto parsed = util::parse_rfc3339(*last_post_at))
            reached_time = std::chrono::duration_cast<std::chrono::seconds>(parsed->time_since_epoch()).count() < *cutoff;
    const bool no_more = !fetched->next_cursor;
    const bool should_stop = no_more || reached_time || reached_count;
    module_log.info("[PostSync] execution={} batch done: prev_fetched={} this_batch={} new_total={} next_cursor={} "
                    "last_post_published_at={} reached_count={} reached_time={} no_more={} should_stop={}",
                    execution.id, instance->sync_fetched_count, stored, new_total, detail::opt(fetched->next_cursor),
                    detail::opt(last_post_at), reached_count, reached_time, no_more, should_stop);
    const auto output = compact(Json{{"batch",
                                      {{"batchSize", batch_size(instance->platform)},
                                       {"newFetchedCount", new_total},
                                       {"nextCursor", optional_json(fetched->next_cursor)},
                                       {"prevFetchedCount", instance->sync_fetched_count},
                                       {"shouldStop", should_stop}}},
                                     {"pages", fetched->pages},
                                     {"postsFetched", stored},
                                     {"postsNew", inserted},
                                     {"postsUpdated", updated},
                                     {"stopReason", optional_json(fetched->stop_reason)}});
    const auto cursor = status == "failure" ? instance->sync_cursor : fetched->next_cursor;
    const auto cycle_start = parse_or(instance->sync_cycle_start_at, now);
    const auto next = status == "failure" ? now_text(ended)
                      : should_stop       ? now_text(cycle_start + std::chrono::seconds(cycle_seconds))
                                          : now_text(ended + std::chrono::minutes(run_spacing_minutes(instance->platform)));
    auto close_call = db.run(
        "post sync close",
        [id = instance_id, eid = execution.id, status, stored, inserted, updated, error = fetched->last_error, output,
         cursor, new_total, last_post_at, cycle = instance->sync_cycle_start_at, next,
         was_paused](TaskDatabase& d) -> task_database::DbResult<void> {
            if (auto done = store::complete_post_sync_execution(d, eid, status, stored, inserted, updated, error, output);
                !done)
                return done;
            if (auto after = store::update_instance_after_sync(d, id, stored, status, output); !after)
                return after;
            if (auto progress = store::update_instance_sync_progress(d, id, cursor, new_total, last_post_at, cycle);
                !progress)
                module_log.warn("[PostSync] instance={} update sync progress failed: {}", id, progress.error().message);
            if (auto next_written = store::update_instance_next_sync(d, id, next, "idle"); !next_written)
                return next_written;
            if (was_paused)
                if (auto paused = store::pause_post_sync_instance(d, id); !paused)
                    module_log.warn("[PostSync] instance={} re-pause failed: {}", id, paused.error().message);
            return {};
        });
    auto closed = co_await std::move(close_call);
    if (!closed)
        co_return util::fail(closed.error());
    module_log.info("[PostSync] instance={} next_sync_at={} status={} should_stop={} progress_cursor={} "
                    "progress_fetched={}",
                    instance_id, next, status, should_stop, detail::opt(cursor), new_total);
    module_log.info("[PostSync] execution={} done status={} pages={} fetched={} new={} updated={} stop_reason={} "
                    "should_stop={}",
                    execution.id, status, fetched->pages, stored, inserted, updated, detail::opt(fetched->stop_reason),
                    should_stop);
    execution.ended_at = now_text(ended);
    execution.status = status;
    execution.posts_fetched = stored;
    execution.posts_new = inserted;
    execution.posts_updated = updated;
    execution.error_message = fetched->last_error;
    execution.raw_output = output;
    emit(context, instance_id, status == "failure" ? "failed" : "idle", execution);
    co_return execution;
}

}  // namespace rudevezivi::post_sync

#include "comment_reply/comment_reply.hpp"

#include "platform_ops/implementations.hpp"
#include "platform_ops/platform_ops.hpp"
#include "runtime/sleep.hpp"
#include "services/logging.hpp"
#include "services/session_constraints.hpp"
#include "services/settings_store.hpp"
#include "services/storage.hpp"
#include "task_database/task_database.hpp"
#include "task_database/time_text.hpp"
#include "unified_timer/account_state_bridge.hpp"
#include "util/files.hpp"
#include "util/ids.hpp"
#include "util/log_target.hpp"
#include "util/time.hpp"

#include <fmt/format.h>

#include <cmath>
#include <random>

namespace rudevezivi::comment_reply {
namespace {

namespace asio = boost::asio;
using post_sync::store::CommentSyncState;
using services::session_constraints::process_msg;
using task_database::TaskDatabase;
using util::Json;

constexpr util::LogTarget fetch_log("rudevezivi::unified_timer::comment_fetch_executor");

std::string opt(const std::optional<std::string>& value) { return value ? *value : std::string("(none)"); }

std::string in_seconds(std::int64_t seconds) {
    return task_database::format_rfc3339(util::Clock::now() + std::chrono::seconds(seconds));
}

std::size_t batch_size(PostSyncPlatform platform) { return platform == PostSyncPlatform::Xhs ? 5 : 1; }

double elapsed(util::TimePoint started, util::TimePoint finished) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(finished - started).count()) /
           1000.0;
}

void task_log(const Env& env, std::string_view message, std::string_view detail) {
    (void)services::logging::write_workspace_log(services::logging::WorkspaceLogKind::Task, env.workspace.string(),
                                                 services::logging::WorkspaceLogLevel::Error, "CommentFetch", message,
                                                 detail);
}

// What the note preparation decided: go on with the token, or stop the run without reading.
struct XhsPrepared {
    std::optional<std::string> token;  // none: the row was deferred
};

std::string merged_content(const std::optional<std::string>& title, std::string_view body) {
    const bool has_title = title && title->find_first_not_of(" \t\r\n") != std::string::npos;
    if (has_title)
        return *title + "\n\n" + std::string(body);
    return std::string(body);
}

// Xiaohongshu: the note's token from the stored raw data, and its text completed from the feed
// when the stored content lacks it.
asio::awaitable<util::Result<XhsPrepared>> prepare_xhs(const Env& env, const VorizEvovidClient& client,
                                                       const std::string& instance_id, const CommentSyncState& row,
                                                       const std::optional<std::string>& bridge_instance) {
    auto read_call = env.database->run("xhs note", [instance_id, post = row.post_id](TaskDatabase& db)
                                                       -> task_database::DbResult<std::pair<std::optional<std::string>,
                                                                                            std::optional<std::string>>> {
        auto content = synced_post_content(db, instance_id, post);
        if (!content)
            return std::unexpected(content.error());
        auto raw = synced_post_raw_data(db, instance_id, post);
        if (!raw)
            return std::unexpected(raw.error());
        return std::pair(*content, *raw);
    });
    auto read = co_await std::move(read_call);
    if (!read)
        co_return util::fail(read.error());
    const std::string content = read->first.value_or("");
    std::optional<std::string> title, token;
    if (read->second) {
        auto json = Json::parse(*read->second, nullptr, false);
        if (json.is_object()) {
            if (json.contains("display_title") && json["display_title"].is_string())
                title = json["display_title"].get<std::string>();
            if (json.contains("xsec_token") && json["xsec_token"].is_string())
                token = json["xsec_token"].get<std::string>();
        }
    }
    const bool needs_backfill = platform_ops::xhs_content_needs_backfill(content);
    fetch_log.info("[CommentFetch/XHS] instance={} post={} content readiness check: needs_backfill={} content_len={} "
                   "title_len={}",
                   instance_id, row.post_id, needs_backfill, content.size(), title ? title->size() : 0);
    if (!token)
        co_return util::fail(process_msg(
            fmt::format("小红书 note_id={}：raw_data 缺少 xsec_token（等待下一次帖子同步刷新）", row.post_id),
            fmt::format("XHS note_id={}: raw_data lacks xsec_token (waiting for the next PostSync refresh)",
                        row.post_id)));
    fetch_log.info("[CommentFetch/XHS] instance={} post={} token read from raw_data, token_len={}", instance_id,
                   row.post_id, token->size());
    if (!needs_backfill) {
        fetch_log.info("[CommentFetch/XHS] content ready, skipping feed (token only) note_id={}", row.post_id);
        co_return XhsPrepared{token};
    }
    fetch_log.info("[CommentFetch/XHS] GET feed: note_id={}", row.post_id);
    auto feed_call = client.dispatch_in_process("command.query_xhs_feed",
                                                Json{{"note_id", row.post_id}, {"xsec_token", *token}},
                                                bridge_instance, "xhs.feed");
    auto feed = co_await std::move(feed_call);
    if (!feed) {
        fetch_log.warn("[CommentFetch/XHS] feed failed (not retried, comments skipped): {}", feed.error());
        const auto message = process_msg("feed 失败：xsec_token 可能已过期，等待下一次帖子同步刷新",
                                         "feed failed: xsec_token may have expired; waiting for the next PostSync "
                                         "refresh");
        auto retry_call = env.database->run("defer xhs note", [id = row.id, next = in_seconds(7200),
                                                               message](TaskDatabase& db) {
            return post_sync::store::retry_comment_sync_state(db, id, next, message);
        });
        (void)co_await std::move(retry_call);
        task_log(env, fmt::format("XHS feed failed instance={} post={} (token may have expired, deferred 2h)",
                                  instance_id, row.post_id),
                 message);
        co_return XhsPrepared{};
    }
    auto desc = platform_ops::extract_xhs_desc(*feed);
    const std::string mark = "（无正文）";
    std::string merged;
    if (desc) {
        merged = merged_content(title, *desc);
    } else {
        fetch_log.warn("[CommentFetch/XHS] feed 200 but no desc extracted (image/video note, no body) note_id={}",
                       row.post_id);
        merged = title && title->find_first_not_of(" \t\r\n") != std::string::npos ? *title + "\n\n" + mark
                                                                                  : mark + "\n\n" + mark;
    }
    auto write_call = env.database->run("xhs note text", [instance_id, post = row.post_id, merged](TaskDatabase& db) {
        return update_synced_post_content(db, instance_id, post, merged);
    });
    if (auto written = co_await std::move(write_call); !written)
        fetch_log.warn("[CommentFetch/XHS] instance={} post={} note text write failed: {}", instance_id, row.post_id,
                       written.error());
    else
        fetch_log.info("[CommentFetch/XHS] instance={} post={} {} written merged_len={}", instance_id, row.post_id,
                       desc ? "body backfill" : "no-body final mark", merged.size());
    co_return XhsPrepared{token};
}

}  // namespace

std::chrono::milliseconds human_delay(std::string_view comment, double z) {
    double base = std::exp(4.0943445622221 + 0.5 * z) * 1000.0;
    base = std::clamp(base, 60000.0, 90000.0);
    std::int64_t chars = 0;
    for (unsigned char c : comment)
        chars += (c & 0xC0) != 0x80;
    const auto reading = std::min<std::int64_t>(chars * 80, 5000);
    return std::chrono::milliseconds(static_cast<std::int64_t>(base) + reading);
}

std::chrono::milliseconds Pacing::human(std::string_view comment) const {
    if (pace)
        return *pace;
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_real_distribution<double> uniform(2.2250738585072014e-308, 1.0);
    const double u1 = uniform(generator), u2 = uniform(generator);
    const double z = std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * 3.14159265358979323846 * u2);
    return human_delay(comment, z);
}

Pacing read_pacing() {
    Pacing pacing;
    auto dir = services::storage::rudevezivi_dir();
    if (!dir)
        return pacing;
    auto text = util::read_file(*dir / "settings.json");
    if (!text)
        return pacing;
    auto json = Json::parse(*text, nullptr, false);
    if (!json.is_object() || !json.contains("local_bridge") || !json["local_bridge"].is_object())
        return pacing;
    const auto& value = json["local_bridge"].value("comment_pace_ms", Json());
    if (value.is_number_unsigned())
        pacing.pace = std::chrono::milliseconds(value.get<std::uint64_t>());
    return pacing;
}

asio::awaitable<util::Result<std::string>> check_online(const Env& env, const VorizEvovidClient& client,
                                                        PostSyncPlatform platform, const std::string& account_id) {
    auto instances_call = client.get_instances();
    auto instances = co_await std::move(instances_call);
    if (!instances)
        co_return util::fail(process_msg(fmt::format("VorizEvovid 离线：{}", instances.error()),
                                         fmt::format("VorizEvovid is offline: {}", instances.error())));
    std::optional<std::pair<std::string, unified_timer::AccountConnectionStatus>> binding;
    if (env.executors)
        binding = unified_timer::resolve_managed_binding(*env.executors, platform, account_id);
    if (!binding)
        co_return util::fail(process_msg(fmt::format("账号 {} 未纳入管理", account_id),
                                         fmt::format("Account {} is not managed", account_id)));
    if (binding->second != unified_timer::AccountConnectionStatus::Online || binding->first.empty())
        co_return util::fail(process_msg(fmt::format("账号 {} 当前离线", account_id),
                                         fmt::format("Account {} is currently offline", account_id)));
    co_return binding->first;
}

asio::awaitable<util::Result<std::uint64_t>> CommentFetchExecutor::process_one_post(
    const task_database::ToolPlazaInstance& instance, const VorizEvovidClient& client, const CommentSyncState& row,
    std::int64_t comment_count, std::optional<std::string> bridge_instance, std::string account_id) {
    (void)account_id;
    const bool incremental = row.has_history;
    const bool instagram = instance.platform == PostSyncPlatform::Ig;
    std::optional<std::string> cursor;
    if (instagram && row.has_history)
        cursor = row.comment_cursor;
    std::optional<std::string> saved;
    std::uint64_t total_new = 0;
    std::size_t fetched_items = 0;
    std::optional<std::string> token;
    if (instance.platform == PostSyncPlatform::Xhs) {
        auto prepare_call = prepare_xhs(env_, client, instance.id, row, bridge_instance);
        auto prepared = co_await std::move(prepare_call);
        if (!prepared)
            co_return util::fail(prepared.error());
        if (!prepared->token)
            co_return std::uint64_t{0};
        token = prepared->token;
    }
    const auto& ops = platform_ops::platform_ops_for(instance.platform);
    for (;;) {
        fetch_log.info("[CommentFetch] dispatch: instance={} platform={} post_id={} cursor={} vorizevovid_instance_id={}",
                       instance.id, task_database::diagnostic_name(instance.platform), row.post_id, opt(cursor),
                       opt(bridge_instance));
        platform_ops::FetchCommentsRequest request{bridge_instance.value_or(""), row.post_id, cursor, token};
        auto page_call = ops.fetch_comments(client, request);
        auto page = co_await std::move(page_call);
        if (!page)
            co_return util::fail(page.error());
        std::uint64_t page_new = 0;
        for (const auto& item : page->comments) {
            if (!item.message_id)
                continue;
            post_sync::store::SyncedCommentInput input;
            input.instance_id = instance.id;
            input.post_id = row.post_id;
            input.platform_comment_id = *item.message_id;
            input.author = item.author;
            input.content = item.content.value_or("");
            input.created_at = item.created_at;
            if (item.parent_comment_id) {
                auto parent = std::string(*item.parent_comment_id);
                parent.erase(0, parent.find_first_not_of(" \t\r\n"));
                parent.erase(parent.find_last_not_of(" \t\r\n") + 1);
                if (!parent.empty())
                    input.raw_data = Json{{"parent_comment_id", parent}}.dump();
            }
            auto insert_call = env_.database->run("insert synced comment", [input](TaskDatabase& db) {
                return post_sync::store::insert_synced_comment(db, input);
            });
            auto inserted = co_await std::move(insert_call);
            if (!inserted)
                co_return util::fail(inserted.error());
            if (*inserted) {
                ++page_new;
                ++total_new;
            }
        }
        fetched_items += page->comments.size();
        if (page->next_cursor && !page->next_cursor->empty()) {
            cursor = saved = page->next_cursor;
            if (page->comments.empty() || (instagram && row.has_history) || (incremental && page_new == 0))
                break;
            fetch_log.debug("[CommentFetch] instance={} post={} comment paging throttle sleep (comments min_interval)",
                            instance.id, row.post_id);
            co_await runtime::sleep_for(pacing.page());
            continue;
        }
        saved = cursor;
        break;
    }
    auto count_call = env_.database->run("count synced comments", [id = instance.id, post = row.post_id](
                                                                      TaskDatabase& db) {
        return post_sync::store::count_synced_comments(db, id, post);
    });
    auto stored = co_await std::move(count_call);
    if (!stored)
        co_return util::fail(stored.error());
    fetch_log.info("[CommentFetch] instance={} post={} fetch complete: this_page_total={} new={} actual_db_total={} "
                   "declared={} cursor={}",
                   instance.id, row.post_id, fetched_items, total_new, *stored, comment_count, opt(saved));
    const auto uuid = util::uuid_v4();
    unsigned r = 0;
    for (char c : uuid)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            r = (r * 16 + static_cast<unsigned>(std::stoi(std::string(1, c), nullptr, 16))) % 5;
    const auto next = in_seconds(60 * (1 + static_cast<std::int64_t>(r)));
    auto update_call = env_.database->run("update comment sync state", [id = row.id, count = *stored, saved, next](
                                                                           TaskDatabase& db) {
        return post_sync::store::update_comment_sync_state(db, id, count, saved, true, next);
    });
    if (auto updated = co_await std::move(update_call); !updated)
        co_return util::fail(updated.error());
    co_return total_new;
}

asio::awaitable<util::Result<unified_timer::ExecutionResult>> CommentFetchExecutor::execute(
    unified_timer::ExecutionContext context) {
    const auto started = util::Clock::now();
    fetch_log.info("[CommentFetchExecutor] tick: timer={}", context.timer_id);
    auto list_call = env_.database->run("active comment instances", [](TaskDatabase& db) {
        return post_sync::store::get_active_comment_reply_instances(db);
    });
    auto active = co_await std::move(list_call);
    if (!active)
        co_return util::fail(active.error());
    unified_timer::ExecutionResult result;
    result.timer_id = context.timer_id;
    result.started_at = started;
    if (active->empty()) {
        fetch_log.debug("[CommentFetchExecutor] no enabled comment sub-module; idling");
        result.message = "active=0";
        result.finished_at = util::Clock::now();
        result.duration_secs = elapsed(started, result.finished_at);
        result.success = true;
        co_return result;
    }
    auto config = services::settings_store::get_local_bridge_config();
    if (!config)
        co_return util::fail(config.error());
    VorizEvovidClient client(config->timeout_ms);
    const auto cutoff = task_database::now_rfc3339();
    std::uint64_t processed = 0, skipped = 0, failures = 0;
    for (const auto& entry : *active) {
        auto read_call = env_.database->run("comment instance", [id = entry.instance_id](TaskDatabase& db) {
            return post_sync::store::get_tool_plaza_instance(db, id);
        });
        auto instance = co_await std::move(read_call);
        if (!instance) {
            fetch_log.error("[CommentFetchExecutor] instance={} read failed: {}", entry.instance_id, instance.error());
            ++failures;
            continue;
        }
        if (!*instance) {
            fetch_log.warn("[CommentFetchExecutor] instance={} does not exist, skipped", entry.instance_id);
            continue;
        }
        const auto& row = **instance;
        const std::string account_id = row.account_id.value_or("");
        if (account_id.find_first_not_of(" \t\r\n") == std::string::npos) {
            fetch_log.warn("[CommentFetchExecutor] instance={} missing account_id, skipped", row.id);
            ++skipped;
            continue;
        }
        std::optional<std::string> bridge_instance;
        std::optional<std::pair<std::string, unified_timer::AccountConnectionStatus>> binding;
        if (env_.executors)
            binding = unified_timer::resolve_managed_binding(*env_.executors, row.platform, account_id);
        if (!binding)
            fetch_log.warn("[CommentFetchExecutor] instance={} account={} not managed, lb_iid=None", row.id, account_id);
        else if (binding->second != unified_timer::AccountConnectionStatus::Online)
            fetch_log.warn("[CommentFetchExecutor] instance={} account={} currently offline, lb_iid=None", row.id,
                           account_id);
        else {
            bridge_instance = binding->first;
            fetch_log.info("[CommentFetchExecutor] instance={} account={} resolved LB instance_id={} (Online)", row.id,
                           account_id, binding->first);
        }
        const auto size = batch_size(row.platform);
        for (std::size_t i = 0; i < size; ++i) {
            auto due_call = env_.database->run("due comment sync", [id = row.id, cutoff](TaskDatabase& db) {
                return post_sync::store::get_due_comment_sync_state(db, id, cutoff);
            });
            auto due = co_await std::move(due_call);
            if (!due)
                co_return util::fail(due.error());
            if (!*due)
                break;
            const auto& [state, count] = **due;
            auto retry_later = [&](const std::string& message) -> asio::awaitable<void> {
                auto retry_call = env_.database->run("retry comment sync", [id = state.id, next = in_seconds(60),
                                                                            message](TaskDatabase& db) {
                    return post_sync::store::retry_comment_sync_state(db, id, next, message);
                });
                (void)co_await std::move(retry_call);
            };
            if (i == 0) {
                auto online_call = check_online(env_, client, row.platform, account_id);
                auto online = co_await std::move(online_call);
                if (!online) {
                    fetch_log.warn("[CommentFetchExecutor] instance={} online check failed, skipping this tick: {}",
                                   row.id, online.error());
                    task_log(env_, fmt::format("online check failed instance={}", row.id), online.error());
                    co_await retry_later(online.error());
                    ++skipped;
                    break;
                }
            }
            auto process_call = process_one_post(row, client, state, count, bridge_instance, account_id);
            auto stored = co_await std::move(process_call);
            if (stored) {
                ++processed;
                fetch_log.info("[CommentFetchExecutor] instance={} post={} batch={} done new_comments={}", row.id,
                               state.post_id, i, *stored);
            } else {
                ++failures;
                fetch_log.error("[CommentFetchExecutor] instance={} post={} processing failed: {}", row.id,
                                state.post_id, stored.error());
                task_log(env_, fmt::format("comment fetch failed instance={} post={}", row.id, state.post_id),
                         stored.error());
                co_await retry_later(stored.error());
            }
            if (i + 1 < size) {
                fetch_log.debug("[CommentFetchExecutor] instance={} in-batch throttle sleep (feed/comments min_interval)",
                                row.id);
                co_await runtime::sleep_for(pacing.batch());
            }
        }
    }
    result.finished_at = util::Clock::now();
    result.duration_secs = elapsed(started, result.finished_at);
    result.message = fmt::format("active={} processed={} skipped={} failures={}", active->size(), processed, skipped,
                                 failures);
    fetch_log.info("[CommentFetchExecutor] tick done: {} duration={:.2f}s", result.message, result.duration_secs);
    if (failures > 0)
        result.error = fmt::format("{} post(s) failed", failures);
    result.success = failures == 0;
    co_return result;
}

}  // namespace rudevezivi::comment_reply

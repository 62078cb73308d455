#include "post_sync/post_sync.hpp"

#include "services/vorizevovid/record_reader.hpp"
#include "services/vorizevovid/douyin_records.hpp"
#include "services/vorizevovid/facebook_records.hpp"
#include "services/vorizevovid/tiktok_records.hpp"
#include "services/session_constraints.hpp"
#include "util/log_target.hpp"
#include "util/time.hpp"

#include <fmt/format.h>

#include <chrono>

namespace rudevezivi::post_sync {
namespace {

namespace vz = services::vorizevovid;
using services::session_constraints::process_msg;
using util::Json;

constexpr util::LogTarget module_log("rudevezivi::post_sync::typed");

// A typed reply from an object (by key) or an array (fields in declaration order).
template <class R>
util::Result<R> read_typed(const Json& reply) {
    if (reply.is_array()) {
        Json object = Json::object();
        const auto& fields = R::fields();
        for (std::size_t i = 0; i < fields.size() && i < reply.size(); ++i)
            object[std::string(fields[i].key)] = reply[i];
        auto read = vz::records::read_record<R>(object);
        if (!read)
            return util::fail(vz::parse_failure(read.error()));
        return read;
    }
    auto read = vz::records::read_record<R>(reply);
    if (!read)
        return util::fail(vz::parse_failure(read.error()));
    return read;
}

// One item of a typed list, as the walk needs it.
struct Item {
    std::string id;
    std::optional<std::int64_t> created;  // Unix seconds
    SyncedPost row;
};

struct Page {
    std::vector<Item> items;
    std::optional<std::string> cursor;
    bool has_more = false;
};

// Boundary of the time window in Unix seconds, or none (0 or less: no window; clamped to 100 years).
std::optional<std::int64_t> boundary(std::int64_t range_days) {
    if (range_days < 1)
        return std::nullopt;
    const std::int64_t days = std::min<std::int64_t>(range_days, 36500);
    return util::now_seconds() - days * 86400;
}

std::string time_boundary_text(std::int64_t days) {
    return process_msg(fmt::format("已到达时间范围边界（最近 {} 天）", days),
                       fmt::format("Reached the time range boundary (last {} days)", days));
}

// The reader skeleton of the platforms with typed replies and the time window.
template <class Request>
boost::asio::awaitable<util::Result<PostFetchResult>> typed_read(const char* tag, const char* id_name,
                                                                const ToolPlazaInstance& instance,
                                                                const std::string& account_id,
                                                                const std::optional<std::string>& bridge_instance,
                                                                const std::optional<std::string>& start_cursor,
                                                                std::int64_t max, Request request) {
    module_log.info("{} start: instance={} account_id={} vorizevovid_instance={} start_cursor={} max={}", tag,
                    instance.id, account_id, detail::opt(bridge_instance), detail::opt(start_cursor), max);
    if (!bridge_instance || detail::blank(*bridge_instance)) {
        module_log.error("{} instance={} {}", tag, instance.id, detail::missing_instance());
        co_return util::fail(detail::missing_instance());
    }
    auto page_call = request();
    util::Result<Page> page = co_await std::move(page_call);
    PostFetchResult result;
    result.pages = 1;
    if (!page) {
        module_log.warn("{} request failed: {}", tag, page.error());
        result.last_error = detail::request_failed(page.error());
        result.next_cursor = start_cursor;
        co_return result;
    }
    module_log.info("{} items={} has_more={} next_cursor={}", tag, page->items.size(), page->has_more,
                    detail::opt(page->cursor));
    if (page->items.empty()) {
        result.stop_reason = detail::no_more_posts();
        co_return result;
    }
    const auto cutoff = boundary(instance.sync_range_days);
    bool reached_time = false;
    for (auto& item : page->items) {
        if (static_cast<std::int64_t>(result.posts.size()) >= max) {
            result.stop_reason = detail::per_run_limit(max);
            break;
        }
        if (cutoff && item.created && *item.created > 0 && detail::unix_to_rfc3339(*item.created) &&
            *item.created < *cutoff) {
            module_log.info("{} 作品 {} 发布于 {}，早于最近 {} 天，停止", tag, item.id, *item.created,
                            instance.sync_range_days);
            result.stop_reason = time_boundary_text(instance.sync_range_days);
            reached_time = true;
            break;
        }
        if (item.id.empty()) {
            module_log.debug("{} skip entry without {}", tag, id_name);
            continue;
        }
        module_log.debug("{} {}={} posted_at={} views={} likes={} comments={} collects={} shares={} media={} "
                         "content_len={}",
                         tag, id_name, item.id, detail::opt(item.row.posted_at), item.row.view_count,
                         item.row.like_count, item.row.comment_count, item.row.collect_count, item.row.share_count,
                         detail::opt(item.row.media_urls), item.row.content ? item.row.content->size() : 0);
        result.posts.push_back(std::move(item.row));
    }
    if (!result.stop_reason && static_cast<std::int64_t>(result.posts.size()) >= max)
        result.stop_reason = detail::per_run_limit(max);
    if (result.posts.empty())
    {
        if (reached_time)
            module_log.info("{} all {} works filtered out by time range, cycle stops", tag, page->items.size());
        else
            module_log.info("{} all {} works filtered out (empty-id), continuing pagination: has_more={}", tag,
                            page->items.size(), page->has_more);
    }
    if (page->has_more && !reached_time)
        result.next_cursor = page->cursor;
    module_log.info("{} done: instance={} posts={} stop_reason={} last_error={} next_cursor={}", tag, instance.id,
                    result.posts.size(), detail::opt(result.stop_reason), detail::opt(result.last_error),
                    detail::opt(result.next_cursor));
    co_return result;
}

SyncedPost base_row(const ToolPlazaInstance& instance, task_database::PostSyncPlatform platform, const std::string& id,
                    const std::string& now) {
    SyncedPost row;
    row.id = util::uuid_v4();
    row.instance_id = instance.id;
    row.platform = platform;
    row.platform_post_id = id;
    row.fetched_at = row.updated_at = now;
    return row;
}

std::optional<std::string> work_media(const std::vector<std::string>& images, const std::optional<std::string>& cover) {
    if (!images.empty())
        return detail::urls_json(images, false);
    if (cover)
        return detail::urls_json({*cover}, false);
    return std::nullopt;
}

Json dy_tt_payload(const std::optional<std::string>& start_cursor, std::int64_t max) {
    return Json{{"cursor", start_cursor ? *start_cursor : std::string("0")}, {"count", std::min<std::int64_t>(max, 12)}};
}

}  // namespace

namespace douyin {
boost::asio::awaitable<util::Result<PostFetchResult>> fetch_posts(const VorizEvovidClient& client,
                                                                  const ToolPlazaInstance& instance,
                                                                  std::string account_id,
                                                                  std::optional<std::string> bridge_instance,
                                                                  std::optional<std::string> start_cursor,
                                                                  std::int64_t max) {
    auto request = [&]() -> boost::asio::awaitable<util::Result<Page>> {
        auto reply_call = client.dispatch_in_process("command.dy_get_own_works", dy_tt_payload(start_cursor, max),
                                                     bridge_instance, std::string("dy.own_works"));
        auto reply = co_await std::move(reply_call);
        if (!reply)
            co_return util::fail(reply.error());
        auto works = read_typed<vz::DyOwnWorksResult>(*reply);
        if (!works)
            co_return util::fail(works.error());
        module_log.info("[PostSync/Douyin] works={} total={} has_more={} next_cursor={}", works->works.size(),
                        works->total.value_or(0), works->hasMore, works->nextCursor);
        Page page;
        page.has_more = works->hasMore;
        page.cursor = works->nextCursor;
        const auto now = detail::now_text();
        for (const auto& work : works->works) {
            Item item{work.awemeId, work.createTime, base_row(instance, task_database::PostSyncPlatform::Douyin,
                                                              work.awemeId, now)};
            auto& row = item.row;
            if (!work.itemTitle.empty())
                row.content = work.itemTitle;
            else if (!work.desc.empty())
                row.content = work.desc;
            row.posted_at = detail::unix_to_rfc3339(work.createTime);
            row.like_count = work.statistics.diggCount;
            row.comment_count = work.statistics.commentCount;
            row.view_count = work.statistics.playCount;
            row.share_count = work.statistics.shareCount;
            row.collect_count = work.statistics.collectCount;
            row.media_urls = work_media(work.imageUrls, work.coverUrl);
            row.raw_data = vz::write_dy_own_work(work);
            page.items.push_back(std::move(item));
        }
        co_return page;
    };
    module_log.info("[PostSync/Douyin] account (not sent)={}", account_id);
    co_return co_await typed_read("[PostSync/Douyin]", "aweme_id", instance, account_id, bridge_instance, start_cursor,
                                  max, request);
}
}  // namespace douyin

namespace tiktok {
boost::asio::awaitable<util::Result<PostFetchResult>> fetch_posts(const VorizEvovidClient& client,
                                                                  const ToolPlazaInstance& instance,
                                                                  std::string account_id,
                                                                  std::optional<std::string> bridge_instance,
                                                                  std::optional<std::string> start_cursor,
                                                                  std::int64_t max) {
    auto request = [&]() -> boost::asio::awaitable<util::Result<Page>> {
        auto reply_call = client.dispatch_in_process("command.tt_get_own_videos", dy_tt_payload(start_cursor, max),
                                                     bridge_instance, std::string("tt.own_videos"));
        auto reply = co_await std::move(reply_call);
        if (!reply)
            co_return util::fail(reply.error());
        auto videos = read_typed<vz::TtOwnVideosResult>(*reply);
        if (!videos)
            co_return util::fail(videos.error());
        Page page;
        page.has_more = videos->hasMore;
        page.cursor = videos->nextCursor;
        const auto now = detail::now_text();
        for (const auto& video : videos->works) {
            Item item{video.itemId, video.createTime,
                      base_row(instance, task_database::PostSyncPlatform::Tiktok, video.itemId, now)};
            auto& row = item.row;
            if (!video.desc.empty())
                row.content = video.desc;
            row.posted_at = detail::unix_to_rfc3339(video.createTime);
            row.like_count = video.stats.diggCount;
            row.comment_count = video.stats.commentCount;
            row.view_count = video.stats.playCount;
            row.share_count = video.stats.shareCount;
            row.collect_count = video.stats.collectCount;
            row.media_urls = work_media(video.imageUrls, video.coverUrl);
            row.raw_data = vz::write_tt_user_video(video);
            page.items.push_back(std::move(item));
        }
        co_return page;
    };
    module_log.info("[PostSync/Tiktok] sec_uid (not sent)={}", account_id);
    co_return co_await typed_read("[PostSync/Tiktok]", "item_id", instance, account_id, bridge_instance, start_cursor,
                                  max, request);
}
}  // namespace tiktok

namespace facebook {
boost::asio::awaitable<util::Result<PostFetchResult>> fetch_posts(const VorizEvovidClient& client,
                                                                  const ToolPlazaInstance& instance,
                                                                  std::string account_id,
                                                                  std::optional<std::string> bridge_instance,
                                                                  std::optional<std::string> start_cursor,
                                                                  std::int64_t max) {
    auto request = [&]() -> boost::asio::awaitable<util::Result<Page>> {
        Json payload = {{"count", std::to_string(std::min<std::int64_t>(max, 10))}};
        if (!detail::blank(account_id))
            payload["userId"] = account_id;
        if (start_cursor && !start_cursor->empty())
            payload["cursor"] = *start_cursor;
        auto reply_call = client.dispatch_in_process("command.query_fb_user_videos", std::move(payload),
                                                     bridge_instance, std::string("fb.user_videos"));
        auto reply = co_await std::move(reply_call);
        if (!reply)
            co_return util::fail(reply.error());
        auto videos = read_typed<vz::FbUserVideosResult>(*reply);
        if (!videos)
            co_return util::fail(videos.error());
        Page page;
        page.has_more = videos->hasMore;
        page.cursor = videos->cursor;
        const auto now = detail::now_text();
        for (const auto& post : videos->posts) {
            Item item{post.postId, post.creationTime,
                      base_row(instance, task_database::PostSyncPlatform::Facebook, post.postId, now)};
            auto& row = item.row;
            if (post.message && !detail::blank(*post.message))
                row.content = post.message;
            if (post.creationTime)
                row.posted_at = detail::unix_to_rfc3339(*post.creationTime);
            row.like_count = post.reactionCount.value_or(0);
            row.comment_count = post.commentCount.value_or(0);
            row.raw_data = vz::write_fb_user_video(post);
            page.items.push_back(std::move(item));
        }
        co_return page;
    };
    module_log.info("[PostSync/Facebook] uid={}", account_id);
    co_return co_await typed_read("[PostSync/Facebook]", "post_id", instance, account_id, bridge_instance,
                                  start_cursor, max, request);
}
}  // namespace facebook

}  // namespace rudevezivi::post_sync

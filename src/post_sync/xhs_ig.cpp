#include "post_sync/post_sync.hpp"
#include "post_sync/untyped_walk.hpp"

#include "services/session_constraints.hpp"
#include "services/vorizevovid/xhs_ig_records.hpp"

#include <ctime>

namespace rudevezivi::post_sync {
namespace {

constexpr util::LogTarget xhs_log("rudevezivi::post_sync::xhs");
constexpr util::LogTarget ig_log("rudevezivi::post_sync::ig");
using services::session_constraints::process_msg;
using util::Json;

const Json* member(const Json& value, const char* key) {
    if (!value.is_object())
        return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const Json& value, const char* key) {
    const Json* found = member(value, key);
    return found && found->is_string() ? std::optional(found->get<std::string>()) : std::nullopt;
}

bool is_i64(const Json& value) {
    return value.is_number_integer() &&
           !(value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX));
}

// "2024-01-02 08:30" read as a local time at UTC+08:00.
std::optional<std::string> beijing_time(const std::string& text) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), "%Y-%m-%d %H:%M", &tm);
    if (!end || *end != '\0')
        return std::nullopt;
    return detail::unix_to_rfc3339(static_cast<std::int64_t>(::timegm(&tm)) - 8 * 3600);
}

void log_done(const util::LogTarget& log, const char* tag, const std::string& instance, const PostFetchResult& r) {
    log.info("{} done: instance={} posts={} stop_reason={} last_error={} next_cursor={}", tag, instance,
             r.posts.size(), detail::opt(r.stop_reason), detail::opt(r.last_error), detail::opt(r.next_cursor));
}

}  // namespace

namespace xhs {

std::optional<SyncedPost> note_to_synced(const Json& note, const std::string& instance_id, const std::string& now) {
    auto id = text_of(note, "id");
    if (!id || id->empty())
        return std::nullopt;
    SyncedPost row;
    row.id = util::uuid_v4();
    row.instance_id = instance_id;
    row.platform = task_database::PostSyncPlatform::Xhs;
    row.platform_post_id = *id;
    row.content = text_of(note, "display_title");
    if (const Json* visible = member(note, "visible_time"); visible && is_i64(*visible))
        row.posted_at = detail::unix_to_rfc3339(visible->get<std::int64_t>());
    else if (auto time = text_of(note, "time"))
        row.posted_at = beijing_time(*time);
    row.like_count = detail::count_of(note, "likes");
    row.comment_count = detail::count_of(note, "comments_count");
    row.view_count = detail::count_of(note, "view_count");
    row.share_count = detail::count_of(note, "shared_count");
    row.collect_count = detail::count_of(note, "collected_count");
    if (const Json* images = member(note, "images_list"); images && images->is_array() && !images->empty()) {
        std::vector<std::string> urls;
        for (const auto& image : *images)
            if (auto url = text_of(image, "url"))
                urls.push_back(*url);
        row.media_urls = detail::urls_json(urls, true);
    }
    row.raw_data = note.dump(-1, ' ', false, Json::error_handler_t::replace);
    row.fetched_at = row.updated_at = now;
    return row;
}

boost::asio::awaitable<util::Result<PostFetchResult>> fetch_posts(const VorizEvovidClient& client,
                                                                  const ToolPlazaInstance& instance,
                                                                  std::string account_id,
                                                                  std::optional<std::string> bridge_instance,
                                                                  std::optional<std::string> start_cursor,
                                                                  std::int64_t max) {
    constexpr const char* tag = "[PostSync/XHS]";
    xhs_log.info("{} start: instance={} account_id={} vorizevovid_instance={} start_cursor={} max={} range_days={}",
                 tag, instance.id, account_id, detail::opt(bridge_instance), detail::opt(start_cursor), max,
                 instance.sync_range_days);
    if (!bridge_instance)
        xhs_log.warn("{} no vorizevovid instance given; with several connected instances the bridge answers 503 "
                     "ambiguous_target",
                     tag);
    Json payload = Json::object();
    if (start_cursor && !start_cursor->empty())
        payload["page"] = *start_cursor;
    auto reply_call = client.dispatch_in_process("command.xhs_get_published_notes", std::move(payload),
                                                 bridge_instance, std::string("xhs.published_notes"));
    auto reply = co_await std::move(reply_call);
    PostFetchResult result;
    result.pages = 1;
    if (!reply) {
        xhs_log.warn("{} request failed: {}", tag, reply.error());
        result.last_error = detail::request_failed(reply.error());
        result.next_cursor = start_cursor;
        co_return result;
    }
    auto [notes, cursor] = services::vorizevovid::parse_xhs_published_notes(*reply);
    xhs_log.info("{} notes={} has_next={}", tag, notes.size(), cursor.has_value());
    if (notes.empty()) {
        result.stop_reason = process_msg("没有更多笔记", "No more notes");
        co_return result;
    }
    detail::walk_items(result, notes, max, "id", xhs_log, tag,
                       [&](const Json& item, const std::string& now) { return note_to_synced(item, instance.id, now); });
    result.next_cursor = cursor;
    log_done(xhs_log, tag, instance.id, result);
    co_return result;
}

}  // namespace xhs

namespace ig {

std::optional<SyncedPost> media_to_synced(const Json& item, const std::string& instance_id, const std::string& now) {
    const Json* pk = member(item, "pk");
    std::string id;
    if (pk && pk->is_string())
        id = pk->get<std::string>();
    else if (pk && is_i64(*pk))
        id = std::to_string(pk->get<std::int64_t>());
    if (id.empty())
        return std::nullopt;
    SyncedPost row;
    row.id = util::uuid_v4();
    row.instance_id = instance_id;
    row.platform = task_database::PostSyncPlatform::Ig;
    row.platform_post_id = id;
    row.content = text_of(item, "caption");
    if (const Json* taken = member(item, "takenAt"); taken && is_i64(*taken))
        row.posted_at = detail::unix_to_rfc3339(taken->get<std::int64_t>());
    row.like_count = detail::count_of(item, "likeCount");
    row.comment_count = detail::count_of(item, "commentCount");
    std::vector<std::string> urls;
    for (const char* key : {"imageUrl", "videoUrl"})
        if (auto url = text_of(item, key); url && !url->empty())
            urls.push_back(*url);
    row.media_urls = detail::urls_json(urls, false);
    row.raw_data = item.dump(-1, ' ', false, Json::error_handler_t::replace);
    row.fetched_at = row.updated_at = now;
    return row;
}

boost::asio::awaitable<util::Result<PostFetchResult>> fetch_posts(const VorizEvovidClient& client,
                                                                  const ToolPlazaInstance& instance,
                                                                  std::string account_id,
                                                                  std::optional<std::string> bridge_instance,
                                                                  std::optional<std::string> start_cursor,
                                                                  std::int64_t max) {
    constexpr const char* tag = "[PostSync/IG]";
    ig_log.info("{} start: instance={} account_id={} vorizevovid_instance={} start_cursor={} max={} range_days={}",
                tag, instance.id, account_id, detail::opt(bridge_instance), detail::opt(start_cursor), max,
                instance.sync_range_days);
    if (!bridge_instance)
        ig_log.warn("{} no vorizevovid instance given; with several connected instances the bridge answers 503 "
                    "ambiguous_target",
                    tag);
    Json payload = {{"userId", account_id}, {"count", "12"}};
    if (start_cursor && !start_cursor->empty())
        payload["after"] = *start_cursor;
    auto reply_call = client.dispatch_in_process("command.ig_get_user_media", std::move(payload), bridge_instance,
                                                 std::string("ig.get_user_media"));
    auto reply = co_await std::move(reply_call);
    PostFetchResult result;
    result.pages = 1;
    if (!reply) {
        ig_log.warn("{} request failed: {}", tag, reply.error());
        result.last_error = detail::request_failed(reply.error());
        result.next_cursor = start_cursor;
        co_return result;
    }
    auto [items, cursor] = services::vorizevovid::parse_ig_user_media(*reply);
    ig_log.info("{} items={} has_next={}", tag, items.size(), cursor.has_value());
    if (items.empty()) {
        result.stop_reason = detail::no_more_posts();
        co_return result;
    }
    detail::walk_items(result, items, max, "pk", ig_log, tag,
                       [&](const Json& item, const std::string& now) { return media_to_synced(item, instance.id, now); });
    result.next_cursor = cursor;
    log_done(ig_log, tag, instance.id, result);
    co_return result;
}

}  // namespace ig
}  // namespace rudevezivi::post_sync

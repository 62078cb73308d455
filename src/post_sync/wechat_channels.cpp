#include "post_sync/post_sync.hpp"

#include "services/vorizevovid/sph_records.hpp"
#include "services/session_constraints.hpp"
#include "util/log_target.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace rudevezivi::post_sync::wechat_channels {
namespace {

namespace vz = services::vorizevovid;
using services::session_constraints::process_msg;
constexpr util::LogTarget module_log("rudevezivi::post_sync::wechat_channels");

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

std::optional<std::int64_t> signed_decimal(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.front() == '+' || digits.front() == '-')
        return std::nullopt;
    std::string normalized = (negative ? "-" : "") + std::string(digits);
    std::int64_t out = 0;
    auto [ptr, ec] = std::from_chars(normalized.data(), normalized.data() + normalized.size(), out);
    if (ec != std::errc() || ptr != normalized.data() + normalized.size())
        return std::nullopt;
    return out;
}

}  // namespace

SphCursor SphCursor::parse(const std::optional<std::string>& text) {
    SphCursor cursor;
    if (!text || trim(*text).empty())
        return cursor;
    bool any = false;
    std::string_view rest = trim(*text);
    while (true) {
        auto comma = rest.find(',');
        auto piece = rest.substr(0, comma);
        if (auto colon = piece.find(':'); colon != std::string_view::npos) {
            auto key = trim(piece.substr(0, colon));
            auto value = signed_decimal(trim(piece.substr(colon + 1)));
            if (value && (key == "video" || key == "image")) {
                (key == "video" ? cursor.video_page : cursor.image_page) = std::max<std::int64_t>(*value, 0);
                any = true;
            }
        }
        if (comma == std::string_view::npos)
            break;
        rest = rest.substr(comma + 1);
    }
    if (!any) {
        module_log.warn("[PostSync/Sph] 无法识别的游标 {}，从第一页重新读取", *text);
        return SphCursor{};
    }
    return cursor;
}

std::string SphCursor::to_text() const { return fmt::format("video:{},image:{}", video_page, image_page); }

std::optional<SyncedPost> post_to_synced(const vz::SphPostItem& item, const std::string& instance_id,
                                         const std::string& now) {
    std::string id(trim(item.objectId));
    if (id.empty())
        id = std::string(trim(item.exportId));
    if (id.empty())
        return std::nullopt;
    SyncedPost row;
    row.id = util::uuid_v4();
    row.instance_id = instance_id;
    row.platform = task_database::PostSyncPlatform::WechatChannels;
    row.platform_post_id = id;
    const bool has_title = !trim(item.title).empty(), has_description = !trim(item.description).empty();
    if (has_title && has_description)
        row.content = fmt::format("{}\n{}", item.title, item.description);
    else if (has_title)
        row.content = item.title;
    else if (has_description)
        row.content = item.description;
    row.posted_at = detail::unix_to_rfc3339(item.createdAt, true);
    row.view_count = item.readCount;
    row.like_count = item.likeCount;
    row.comment_count = item.commentCount;
    row.share_count = item.forwardCount;
    row.collect_count = item.favCount;
    row.raw_data = vz::write_sph_post_item(item);
    row.fetched_at = row.updated_at = now;
    return row;
}

boost::asio::awaitable<util::Result<PostFetchResult>> fetch_posts(const VorizEvovidClient& client,
                                                                  const ToolPlazaInstance& instance,
                                                                  std::string account_id,
                                                                  std::optional<std::string> bridge_instance,
                                                                  std::optional<std::string> start_cursor,
                                                                  std::int64_t max) {
    module_log.info("[PostSync/Sph] start: instance={} account_id={} vorizevovid_instance={} start_cursor={} max={}",
                    instance.id, account_id, detail::opt(bridge_instance), detail::opt(start_cursor), max);
    if (!bridge_instance || detail::blank(*bridge_instance)) {
        module_log.error("[PostSync/Sph] instance={} {}", instance.id, detail::missing_instance());
        co_return util::fail(detail::missing_instance());
    }
    auto cursor = SphCursor::parse(start_cursor);
    PostFetchResult result;
    std::vector<vz::SphPostItem> videos, images;
    bool video_more = false, image_more = false;
    struct List {
        const char* type;
        std::int64_t* page;
        std::vector<vz::SphPostItem>* items;
        bool* more;
    };
    for (List list : {List{"video", &cursor.video_page, &videos, &video_more},
                      List{"image", &cursor.image_page, &images, &image_more}}) {
        if (*list.page < 1)
            continue;
        ++result.pages;
        auto reply_call = client.get_sph_user_videos(list.type, *list.page, bridge_instance);
        auto reply = co_await std::move(reply_call);
        if (!reply) {
            module_log.warn("[PostSync/Sph] {} 列表第 {} 页请求失败: {}", list.type, *list.page, reply.error());
            const bool video = std::string_view(list.type) == "video";
            auto text = video ? process_msg(fmt::format("视频列表请求失败: {}", reply.error()),
                                            fmt::format("Video list request failed: {}", reply.error()))
                              : process_msg(fmt::format("图文列表请求失败: {}", reply.error()),
                                            fmt::format("Image list request failed: {}", reply.error()));
            result.last_error = result.last_error ? fmt::format("{}; {}", *result.last_error, text) : text;
            continue;
        }
        *list.more = reply->hasMore;
        *list.items = std::move(reply->items);
        *list.page = reply->hasMore ? *list.page + 1 : 0;
    }
    module_log.info("[PostSync/Sph] video_items={} video_has_more={} image_items={} image_has_more={}", videos.size(),
                    video_more, images.size(), image_more);
    std::vector<vz::SphPostItem> merged = std::move(videos);
    merged.insert(merged.end(), std::make_move_iterator(images.begin()), std::make_move_iterator(images.end()));
    std::stable_sort(merged.begin(), merged.end(),
                     [](const vz::SphPostItem& a, const vz::SphPostItem& b) { return a.createdAt > b.createdAt; });
    const auto now = detail::now_text();
    for (const auto& item : merged) {
        auto row = post_to_synced(item, instance.id, now);
        if (!row) {
            module_log.debug("[PostSync/Sph] skip entry without post id");
            continue;
        }
        module_log.debug("[PostSync/Sph] post_id={} posted_at={} views={} likes={} comments={} shares={} collects={} "
                         "content_len={}",
                         row->platform_post_id, detail::opt(row->posted_at), row->view_count, row->like_count,
                         row->comment_count, row->share_count, row->collect_count,
                         row->content ? row->content->size() : 0);
        result.posts.push_back(std::move(*row));
    }
    if (static_cast<std::int64_t>(result.posts.size()) > max)
        module_log.info("[PostSync/Sph] 本页 {} 条超过单次上限 {}，整页保存不截断，避免遗漏", result.posts.size(), max);
    if (cursor.video_page > 0 || cursor.image_page > 0)
        result.next_cursor = cursor.to_text();
    else
        result.stop_reason = detail::no_more_posts();
    module_log.info("[PostSync/Sph] done: instance={} posts={} stop_reason={} last_error={} next_cursor={}",
                    instance.id, result.posts.size(), detail::opt(result.stop_reason), detail::opt(result.last_error),
                    detail::opt(result.next_cursor));
    co_return result;
}

}  // namespace rudevezivi::post_sync::wechat_channels

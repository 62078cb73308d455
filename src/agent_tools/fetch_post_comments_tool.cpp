#include "agent_tools/common.hpp"
#include "agent_tools/tools.hpp"

#include "platform_ops/platform_ops.hpp"
#include "services/session_constraints.hpp"
#include "services/vorizevovid/instance_resolver.hpp"
#include "services/vorizevovid/managed_account_guard.hpp"
#include "task_database/platform.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>

#include <mutex>

namespace rudevezivi::agent_tools {

namespace {

namespace resolver = services::vorizevovid::instance_resolver;
namespace guard = services::vorizevovid::managed_account_guard;
namespace constraints = services::session_constraints;
using radaviz::tools::PermissionLevel;
using radaviz::tools::ToolContext;
using services::session_constraints::process_msg;
using services::vorizevovid::VorizEvovidClient;

constexpr util::LogTarget module_log("rudevezivi::fetch_post_comments_tool");

constexpr std::string_view kTemplate =
    "Fetch one page of comments/replies for a single post across Twitter (X), Xiaohongshu (xhs), Instagram (ig), "
    "Douyin (dy), TikTok (tt), Facebook (fb), or WeChat Channels (sph). Input: { \"platform\": "
    "\"x\"|\"xhs\"|\"ig\"|\"dy\"|\"tt\"|\"fb\"|\"sph\", \"post_id\": \"<tweet_id | note_id | ig shortcode or URL | "
    "douyin aweme_id | tiktok video_id | facebook numeric post_id or URL/pfbid/photo.php | wechat channels objectId>\", "
    "\"account_id\": \"<platform account id or [screen_name:xxx]>\", \"xsec_token\": \"<XHS only, from post URL>\", "
    "\"cursor\": \"<optional pagination cursor>\" }. Returns: { platform, post_id, comments: [{ message_id, content, "
    "author, user_id, sec_uid, created_at, is_blue_verified, followers_count, following_count, tweets_count, "
    "ip_location, like_count, sub_comment_count, full_name, profile_pic_url, parent_comment_id }], next_cursor: string "
    "| null, resolved_instance_id }.\n"
    "`next_cursor` is null when no more pages; otherwise pass it back as `cursor` for the next page.\n\n"
    "Comment fields:\n"
    "- user_id: XHS user_id / X rest_id / Instagram userId / Douyin uid / TikTok uniqueId.\n"
    "- created_at: formatted as YYYY-MM-DD HH:MM:SS (local timezone).\n"
    "- is_blue_verified: X only (null elsewhere). Use this directly \xE2\x80\x94 do NOT infer blue verification from "
    "account names or comment content.\n"
    "- followers_count / following_count / tweets_count: X only, from the author's followers, friends and statuses "
    "counts.\n"
    "- ip_location: XHS and Douyin.\n"
    "- like_count: XHS, Instagram, Douyin and TikTok; sub_comment_count: XHS and Instagram. XHS returns them as "
    "strings, IG as integers \xE2\x80\x94 both are normalized to integers.\n"
    "- full_name and profile_pic_url: Instagram.\n"
    "- sec_uid: Douyin only; always null for TikTok.\n\n"
    "Platform notes:\n"
    "- x: post_id is the numeric tweet id (the REST route is GET /api/v1/x/tweets/{id}/replies). Author profile: "
    "https://x.com/<screen_name> (the part of author after the @).\n"
    "- xhs: post_id is the note id; xsec_token is required \xE2\x80\x94 take it from the post link's ?xsec_token= query "
    "parameter. If the API returns an xsec_token-expired error, stop and ask the user to re-copy the post link from the "
    "XHS App. Author profile: https://www.xiaohongshu.com/user/profile/<user_id>.\n"
    "- ig: post_id is the shortcode or the post link, converted to the media id locally (base64 big-endian decode, no "
    "network call). Author profile: https://www.instagram.com/<username>/.\n"
    "- dy: post_id is the aweme id from the post link's path (/video/<aweme_id>). Author profile: "
    "https://www.douyin.com/user/<sec_uid>.\n"
    "- tt: post_id is the video id; accounts are identified by uniqueId. Author profile: "
    "https://www.tiktok.com/@<uniqueId>.\n"
    "- fb: post_id is the numeric post id or a post link; pfbid and photo.php forms are resolved to the comment "
    "thread's feedback id. Author profile: https://www.facebook.com/profile.php?id=<user_id>.\n"
    "- sph: post_id is the post's objectId; two-level comments come back flattened, and a reply carries "
    "parent_comment_id, which you pass as root_comment_id to CommentOnPost. Commenter user_id is always null.\n\n"
    "The tool resolves account_id \xE2\x86\x92 instance_id internally via instance_resolver (cached 5 min), so you "
    "don't need to call ResolveInstance first.\n"
    "Sleep between pages to avoid rate-limiting. The min interval is defined per-endpoint in the VorizEvovid rate-limit "
    "doc \xE2\x80\x94 read it with PtyBash: `cat ~/.rudevezivi/prompts/__LANG__/api-rate-limits.md`. Look up the "
    "platform's comment action (x.tweet_replies / xhs.comments / ig.get_media_comments / dy.comments / tt.comments / "
    "fb.comment_list / sph.comments) and use its minimum interval in seconds as the floor of your sleep range.";

const std::string& description_for(const std::string& folder) {
    static std::mutex mutex;
    static std::map<std::string, std::string> texts;
    std::lock_guard lock(mutex);
    auto [it, inserted] = texts.try_emplace(folder);
    if (inserted) {
        std::string text(kTemplate);
        if (auto at = text.find("__LANG__"); at != std::string::npos)
            text.replace(at, 8, folder);
        it->second = std::move(text);
    }
    return it->second;
}

template <class T>
Json opt(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

Json message_item_to_json(const platform_ops::MessageItem& item) {
    return Json{{"message_id", opt(item.message_id)},
                {"content", opt(item.content)},
                {"author", opt(item.author)},
                {"user_id", opt(item.user_id)},
                {"sec_uid", opt(item.sec_uid)},
                {"created_at", opt(item.created_at)},
                {"is_blue_verified", opt(item.is_blue_verified)},
                {"followers_count", opt(item.followers_count)},
                {"following_count", opt(item.following_count)},
                {"tweets_count", opt(item.tweets_count)},
                {"ip_location", opt(item.ip_location)},
                {"like_count", opt(item.like_count)},
                {"sub_comment_count", opt(item.sub_comment_count)},
                {"full_name", opt(item.full_name)},
                {"profile_pic_url", opt(item.profile_pic_url)},
                {"parent_comment_id", opt(item.parent_comment_id)}};
}

boost::asio::awaitable<ToolResult> fetch(Json input, std::string session_id, std::filesystem::path working_dir) {
    module_log.info("[FetchPostComments] Tool called: session_id={}, working_dir={}, input={}", session_id,
                    working_dir.string(), compact(input));
    InputReader reader(input, "struct FetchPostCommentsInput",
                       {"platform", "post_id", "account_id", "xsec_token", "cursor"});
    auto platform = reader.required_string("platform");
    auto post_id_in = reader.required_string("post_id");
    auto account_id = reader.optional_string("account_id");
    auto xsec_token = reader.optional_string("xsec_token");
    auto cursor = reader.optional_string("cursor");
    if (!reader.ok())
        co_return ToolResult::error(fmt::format("Invalid input: {}", reader.error()));
    const std::string post_id(trim(post_id_in));
    if (post_id.empty())
        co_return ToolResult::error(process_msg("post_id 不能为空", "post_id must not be empty"));
    auto code = task_database::platform_from_short_code(platform);
    if (!code)
        co_return ToolResult::error(
            process_msg(fmt::format("不支持的平台：{}（支持：x / xhs / ig / dy / tt / fb / sph）", platform),
                        fmt::format("Unsupported platform: {} (supported: x / xhs / ig / dy / tt / fb / sph)", platform)));
    if (!supplied(account_id))
        co_return ToolResult::error(process_msg("缺少 account_id", "Missing account_id"));
    auto timeout = bridge_timeout();
    if (!timeout)
        co_return ToolResult::error(process_msg(fmt::format("读取 VorizEvovid 配置失败：{}", timeout.error()),
                                                fmt::format("Failed to read VorizEvovid config: {}", timeout.error())));
    const VorizEvovidClient client(*timeout);
    auto target = co_await resolver::resolve_target(client, platform, account_id, std::nullopt);
    if (!target) {
        module_log.warn("[FetchPostComments] Resolve instance failed: {}", target.error());
        co_return ToolResult::error(process_msg(fmt::format("解析 instance_id 失败：{}", target.error()),
                                                fmt::format("Failed to resolve instance_id: {}", target.error())));
    }
    const std::string guard_account = target->account_id ? *target->account_id : *account_id;
    if (auto managed = guard::ensure_managed_account(working_dir, platform, guard_account); !managed)
        co_return ToolResult::error(managed.error());
    platform_ops::FetchCommentsRequest request{target->instance_id, post_id, cursor, xsec_token};
    auto page = co_await platform_ops::platform_ops_for(*code).fetch_comments(client, request);
    if (!page) {
        module_log.warn("[FetchPostComments] fetch failed: platform={} post_id={} err={}", platform, post_id_in,
                        page.error());
        co_return ToolResult::error(process_msg(fmt::format("获取评论失败：{}", page.error()),
                                                fmt::format("Failed to fetch comments: {}", page.error())));
    }
    Json comments = Json::array();
    for (const auto& item : page->comments)
        comments.push_back(message_item_to_json(item));
    module_log.info("[FetchPostComments] done: platform={} post_id={} count={} next_cursor={} instance_id={} "
                    "session_id={}",
                    platform, post_id_in, comments.size(), page->next_cursor.value_or("None"), target->instance_id,
                    session_id);
    for (std::size_t i = 0; i < comments.size() && i < 3; ++i)
        module_log.debug("[FetchPostComments] sample[{}]: {}", i, compact(comments[i]));
    Json document{{"platform", platform},
                  {"post_id", post_id},
                  {"count", comments.size()},
                  {"comments", std::move(comments)},
                  {"next_cursor", opt(page->next_cursor)},
                  {"resolved_instance_id", target->instance_id}};
    co_return ToolResult::success(pretty(document));
}

class FetchPostCommentsTool final : public radaviz::tools::Tool {
public:
    std::string_view name() const override { return "FetchPostComments"; }
    std::string_view description() const override {
        const auto language = constraints::resolve_system_language();
        return description_for(constraints::is_english_locale(language) ? "en" : "zh");
    }
    PermissionLevel permission_level() const override { return PermissionLevel::ReadOnly; }
    bool self_gates() const override { return false; }
    Json input_schema() const override {
        auto text = [](const char* description) { return Json{{"type", "string"}, {"description", description}}; };
        Json platform = text("Target platform: \"x\" (Twitter/X), \"xhs\" (Xiaohongshu), \"ig\" (Instagram), \"dy\" "
                             "(Douyin), \"tt\" (TikTok), \"fb\" (Facebook), or \"sph\" (WeChat Channels).");
        platform["enum"] = platform_code_enum();
        return Json{
            {"type", "object"},
            {"properties",
             {{"platform", std::move(platform)},
              {"post_id",
               text("Post ID. Twitter: tweet_id (numeric). XHS: note_id. IG: shortcode or full post URL (converted to "
                    "media_id internally). Douyin: aweme_id (numeric). TikTok: video_id/aweme_id (numeric). Facebook: "
                    "numeric post_id, or a full post URL / pfbid / photo.php link (the tool auto-resolves it to the "
                    "comment thread's feedback id). WeChat Channels: the post objectId from ListPublishedContent or "
                    "QuerySPHUserVideos (or from the publish result). WeChat Channels has no search/feed API, so only "
                    "comments of a known objectId can be read; your own posts are the primary case.")},
              {"account_id",
               text("Managed platform account ID (X rest_id, XHS user_id, IG user_id, Douyin uid, TikTok user_id, "
                    "Facebook user_id, WeChat Channels sph_user_id, or \"[screen_name:xxx]\" for Twitter). The system "
                    "resolves the current instance_id automatically.")},
              {"xsec_token", text("XHS only, required for xhs. Extract from the post URL's `?xsec_token=xxx` param. "
                                  "Ignored by Twitter/IG/Douyin/TikTok.")},
              {"cursor", text("Pagination cursor from previous call's next_cursor. Omit for first page.")}}},
            {"required", Json::array({"platform", "post_id"})},
            {"additionalProperties", false}};
    }
    boost::asio::awaitable<ToolResult> execute(Json input, const ToolContext& context) const override {
        std::string session_id = context.session_id;
        std::filesystem::path working_dir = context.working_dir;
        co_return co_await fetch(std::move(input), std::move(session_id), std::move(working_dir));
    }
};

}  // namespace

std::unique_ptr<radaviz::tools::Tool> make_fetch_post_comments_tool() {
    return std::make_unique<FetchPostCommentsTool>();
}

}  // namespace rudevezivi::agent_tools

#include "agent_tools/common.hpp"
#include "agent_tools/tools.hpp"

#include "platform_ops/platform_ops.hpp"
#include "services/session_constraints.hpp"
#include "services/vorizevovid/instance_resolver.hpp"
#include "services/vorizevovid/managed_account_guard.hpp"
#include "task_database/platform.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>

namespace rudevezivi::agent_tools {

namespace {

namespace resolver = services::vorizevovid::instance_resolver;
namespace guard = services::vorizevovid::managed_account_guard;
using radaviz::tools::PermissionLevel;
using radaviz::tools::ToolContext;
using services::session_constraints::process_msg;
using services::vorizevovid::VorizEvovidClient;

constexpr util::LogTarget module_log("rudevezivi::comment_on_post_tool");

constexpr std::string_view kDescription =
    "Post a comment (or reply to a comment) on ANY post \xE2\x80\x94 including other people's posts \xE2\x80\x94 from a "
    "managed account on Twitter (X), Xiaohongshu, Instagram, Douyin, TikTok, Facebook, or WeChat Channels. Use this to "
    "comment on posts you do not own. This is the WRITE counterpart of FetchPostComments (which only reads comments); "
    "it is separate from the auto-reply CommentReply flow, which replies only to comments on your own synced posts.\n"
    "Input: { \"platform\": \"x\" | \"xhs\" | \"ig\" | \"dy\" | \"tt\" | \"fb\" | \"sph\" (default \"x\"), "
    "\"post_id\": \"<post id>\", \"account_id\": \"<managed account id>\", \"comment_id\": \"<optional comment id>\", "
    "\"root_comment_id\": \"<optional, WeChat Channels replies>\", \"text\": \"<comment text>\" }.\n"
    "post_id format per platform: x = the target tweet id (X comments are tweet replies); xhs = note_id; ig = shortcode "
    "or post URL (converted to media_id internally) or numeric media_id; dy = aweme_id; tt = video_id/aweme_id; fb = "
    "numeric post_id for a top-level comment, or a full post URL / pfbid / photo.php link (auto-resolved to the "
    "thread's feedback id); sph = the post objectId (from ListPublishedContent / QuerySPHUserVideos, or the publish "
    "result \xE2\x80\x94 WeChat Channels has no search/feed API, so only a known objectId can be targeted; own posts "
    "are the primary case).\n"
    "When comment_id is provided, the tool replies to that comment instead of posting a new top-level comment (on FB, "
    "comment_id is the base64 comment id). On WeChat Channels, root_comment_id is REQUIRED whenever comment_id is "
    "given: pass the parent_comment_id returned by FetchPostComments when replying to a second-level reply, or the "
    "same id as comment_id when replying to a top-level comment. X platform: every comment is itself a tweet, so to "
    "comment on a post pass the target tweet id as post_id, and to reply to a comment pass that comment's tweet id as "
    "comment_id.\n"
    "Returns { commented: true, platform, post_id, comment_id, reply_id, acted_as_instance_id }. reply_id carries the "
    "id of the newly created comment for BOTH top-level comments and replies \xE2\x80\x94 use it whenever you need to "
    "reference the new comment. comment_id only echoes the comment_id input you replied to (null when posting a "
    "top-level comment); it is never the id of the new comment.\n"
    "Write operation \xE2\x80\x94 use sparingly to avoid the platform flagging your account as automation.";

boost::asio::awaitable<ToolResult> comment(Json input, std::string session_id, std::filesystem::path working_dir) {
    module_log.info("[CommentOnPost] Tool called: session_id={}, working_dir={}, input={}", session_id,
                    working_dir.string(), compact(input));
    InputReader reader(input, "struct CommentOnPostInput",
                       {"platform", "post_id", "account_id", "comment_id", "root_comment_id", "text"});
    auto platform_in = reader.optional_string("platform");
    auto post_id_in = reader.required_string("post_id");
    auto account_id = reader.optional_string("account_id");
    auto comment_in = reader.optional_string("comment_id");
    auto root_comment_id = reader.optional_string("root_comment_id");
    auto text_in = reader.required_string("text");
    if (!reader.ok())
        co_return ToolResult::error(fmt::format("Invalid input: {}", reader.error()));
    const std::string platform = platform_in.value_or("x");
    auto code = task_database::platform_from_short_code(platform);
    if (!code)
        co_return ToolResult::error(
            process_msg(fmt::format("不支持的平台：{}（支持：x / xhs / ig / dy / tt / fb / sph）", platform),
                        fmt::format("Unsupported platform: {} (supported: x / xhs / ig / dy / tt / fb / sph)", platform)));
    const std::string text(trim(text_in));
    if (text.empty())
        co_return ToolResult::error(process_msg("评论内容不能为空", "Comment text must not be empty"));
    const std::string post_id(trim(post_id_in));
    if (post_id.empty())
        co_return ToolResult::error(process_msg("缺少 post_id（目标帖子 id）", "Missing post_id (target post id)"));
    if (!supplied(account_id))
        co_return ToolResult::error(process_msg("缺少 account_id", "Missing account_id"));
    const std::string comment_id = comment_in ? std::string(trim(*comment_in)) : std::string();
    auto timeout = bridge_timeout();
    if (!timeout)
        co_return ToolResult::error(process_msg(fmt::format("读取 VorizEvovid 配置失败：{}", timeout.error()),
                                                fmt::format("Failed to read VorizEvovid config: {}", timeout.error())));
    const VorizEvovidClient client(*timeout);
    auto target = co_await resolver::resolve_target(client, platform, account_id, std::nullopt);
    if (!target) {
        module_log.warn("[CommentOnPost] Resolve instance failed: {}", target.error());
        co_return ToolResult::error(process_msg(fmt::format("解析 instance_id 失败：{}", target.error()),
                                                fmt::format("Failed to resolve instance_id: {}", target.error())));
    }
    const std::string guard_account = target->account_id ? *target->account_id : *account_id;
    if (auto managed = guard::ensure_managed_account(working_dir, platform, guard_account); !managed)
        co_return ToolResult::error(managed.error());
    platform_ops::CommentRequest request{target->instance_id, post_id, comment_id, text, root_comment_id};
    auto reply = co_await platform_ops::platform_ops_for(*code).comment_on_post(client, request);
    if (!reply) {
        module_log.warn("[CommentOnPost] comment API failed: platform={} post_id={} error={}", platform, post_id,
                        reply.error());
        co_return ToolResult::error(process_msg(fmt::format("评论失败：{}", reply.error()),
                                                fmt::format("Comment failed: {}", reply.error())));
    }
    const std::optional<std::string>& reply_id = *reply;
    module_log.info("[CommentOnPost] Commented: platform={} post_id={} comment_id=\"{}\" reply_id={} "
                    "acted_as_instance_id={} session_id={}",
                    platform, post_id, comment_id, reply_id ? fmt::format("\"{}\"", *reply_id) : std::string("None"),
                    target->instance_id, session_id);
    Json result{{"acted_as_instance_id", target->instance_id},
                {"comment_id", comment_id.empty() ? Json(nullptr) : Json(comment_id)},
                {"commented", true},
                {"platform", platform},
                {"post_id", post_id},
                {"reply_id", reply_id ? Json(*reply_id) : Json(nullptr)}};
    co_return ToolResult::success(pretty(result));
}

class CommentOnPostTool final : public radaviz::tools::Tool {
public:
    std::string_view name() const override { return "CommentOnPost"; }
    std::string_view description() const override { return kDescription; }
    PermissionLevel permission_level() const override { return PermissionLevel::Execute; }
    bool self_gates() const override { return false; }
    Json input_schema() const override {
        auto text = [](const char* description) { return Json{{"type", "string"}, {"description", description}}; };
        return Json{
            {"type", "object"},
            {"properties",
             {{"platform",
               {{"type", "string"},
                {"enum", platform_code_enum()},
                {"description", "Target platform: x = Twitter/X (default), xhs = Xiaohongshu, ig = Instagram, dy = "
                                "Douyin, tt = TikTok, fb = Facebook, sph = WeChat Channels."}}},
              {"post_id",
               text("Target post id. x: target tweet id (X comments are tweet replies); xhs: note_id; ig: shortcode or "
                    "full post URL (converted to media_id internally) or numeric media_id; dy: aweme_id; tt: "
                    "video_id/aweme_id; fb: numeric post_id, or a full post URL / pfbid / photo.php link (auto-resolved "
                    "to the comment thread's feedback id); sph: the post objectId from ListPublishedContent / "
                    "QuerySPHUserVideos or the publish result (WeChat Channels has no search/feed API, so only a known "
                    "objectId can be targeted; own posts are the primary case).")},
              {"account_id",
               text("The managed account that comments: X rest_id (or [screen_name:xxx] for Twitter), XHS user_id, IG "
                    "user_id, Douyin uid, TikTok userId, Facebook user_id, WeChat Channels sph_user_id. The system "
                    "resolves the current instance_id automatically.")},
              {"comment_id",
               text("Optional comment id to reply to. When provided, replies to that comment; otherwise posts a new "
                    "top-level comment. FB reply mode uses the base64 comment id (comment:<X>); on X, a comment is a "
                    "tweet, so pass its tweet id. WeChat Channels: the commentId to reply to (top-level or a "
                    "second-level reply).")},
              {"root_comment_id",
               text("WeChat Channels only. REQUIRED whenever comment_id is provided: the top-level comment id that owns "
                    "the target comment (the reply API's rootCommentId). Replying to a top-level comment \xE2\x86\x92 "
                    "pass the same id as comment_id; replying to a second-level reply \xE2\x86\x92 pass the "
                    "parent_comment_id returned by FetchPostComments. Ignored by other platforms.")},
              {"text", text("Comment text. Mind platform length limits (X <= 280 chars, XHS title <= 1000, IG caption "
                            "can be long, dy/tt <= 1000).")}}},
            {"required", Json::array({"post_id", "account_id", "text"})},
            {"additionalProperties", false}};
    }
    boost::asio::awaitable<ToolResult> execute(Json input, const ToolContext& context) const override {
        std::string session_id = context.session_id;
        std::filesystem::path working_dir = context.working_dir;
        co_return co_await comment(std::move(input), std::move(session_id), std::move(working_dir));
    }
};

}  // namespace

std::unique_ptr<radaviz::tools::Tool> make_comment_on_post_tool() { return std::make_unique<CommentOnPostTool>(); }

}  // namespace rudevezivi::agent_tools

#include "agent_tools/common.hpp"
#include "agent_tools/tools.hpp"

#include "services/session_constraints.hpp"
#include "services/vorizevovid/instance_resolver.hpp"
#include "services/vorizevovid/managed_account_guard.hpp"
#include "services/vorizevovid/record_reader.hpp"
#include "task_database/platform.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>

namespace rudevezivi::agent_tools {

namespace {

namespace resolver = services::vorizevovid::instance_resolver;
namespace guard = services::vorizevovid::managed_account_guard;
namespace records = services::vorizevovid::records;
namespace vz = services::vorizevovid;
using radaviz::tools::PermissionLevel;
using radaviz::tools::ToolContext;
using services::session_constraints::process_msg;
using services::vorizevovid::VorizEvovidClient;

// What differs between following and unfollowing.
struct Verb {
    bool follow;
    std::string_view tool;      // "FollowUser"
    std::string_view tag;       // "[FollowUser]"
    std::string_view gerund;    // "Following"
    std::string_view zh;        // "关注"
    util::LogTarget log;
};
constexpr Verb kFollow{true, "FollowUser", "[FollowUser]", "Following", "\xE5\x85\xB3\xE6\xB3\xA8",
                       util::LogTarget("rudevezivi::follow_user_tool")};
constexpr Verb kUnfollow{false, "UnfollowUser", "[UnfollowUser]", "Unfollowing",
                         "\xE5\x8F\x96\xE6\xB6\x88\xE5\x85\xB3\xE6\xB3\xA8",
                         util::LogTarget("rudevezivi::unfollow_user_tool")};

std::string debug_form(const std::optional<std::string>& value) {
    return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}
std::string debug_form(const std::optional<std::int64_t>& value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

std::string description(const Verb& verb) {
    const std::string word = verb.follow ? "follow" : "unfollow";
    return fmt::format(
        "{} a user from a managed account on Twitter (X), Xiaohongshu, Instagram, Douyin, TikTok, or Facebook. Input: "
        "{{ \"platform\": \"x\"|\"xhs\"|\"ig\"|\"dy\"|\"tt\"|\"fb\" (default \"x\"), \"account_id\": \"<your managed "
        "account id>\", \"target_user_id\": \"<target's numeric id (X/XHS/Instagram/Douyin/Facebook)>\" OR "
        "\"target_screen_name\": \"<X only>\" OR \"target_unique_id\": \"<TikTok only>\" }}. account_id: x = X rest_id "
        "or \"[screen_name:xxx]\", xhs = XHS user_id, ig = Instagram numeric userId, dy = Douyin numeric uid, tt = "
        "TikTok numeric user_id, fb = Facebook numeric user_id. For X, provide target_user_id (rest_id) or "
        "target_screen_name (looks up user_id via get_user). For XHS, target_user_id (user_id) is required. For "
        "Instagram, target_user_id (numeric userId) is required. For Douyin, target_user_id (numeric uid) is required. "
        "For TikTok, target_unique_id (username) is required \xE2\x80\x94 the tool resolves sec_uid + user_id via "
        "get_tt_user_profile (TikTok {} needs both). For Facebook, target_user_id (numeric user_id) is required. "
        "Returns {{ {}: true, platform, target_user_id, target_screen_name, target_unique_id, acted_as_instance_id }}. "
        "Write operation \xE2\x80\x94 use sparingly to avoid the platform flagging your account as automation.",
        verb.follow ? "Follow" : "Unfollow", word, verb.follow ? "followed" : "unfollowed");
}

Json schema(const Verb& verb) {
    auto text = [](std::string description) { return Json{{"type", "string"}, {"description", std::move(description)}}; };
    Json platform = text("Target platform short code: \"x\" (Twitter/X, default), \"xhs\" (Xiaohongshu), \"ig\" "
                         "(Instagram), \"dy\" (Douyin), \"tt\" (TikTok), or \"fb\" (Facebook).");
    platform["enum"] = platform_code_enum();
    return Json{
        {"type", "object"},
        {"properties",
         {{"platform", platform},
          {"account_id",
           text(fmt::format("Managed account ID used to perform the {}. x: X rest_id or \"[screen_name:xxx]\"; xhs: XHS "
                            "user_id; ig: Instagram numeric userId; dy: Douyin numeric uid; tt: TikTok numeric "
                            "user_id; fb: Facebook numeric user_id.",
                            verb.follow ? "follow" : "unfollow"))},
          {"target_user_id",
           text("Target user's numeric platform ID. x: X rest_id (preferred over screen_name); xhs: XHS user_id "
                "(required); ig: Instagram numeric userId (required); dy: Douyin uid (required); fb: Facebook numeric "
                "user_id (required). Not used for TikTok.")},
          {"target_screen_name", text("Target user's X screen_name (without @). Used only for platform \"x\" when "
                                      "target_user_id is not provided.")},
          {"target_unique_id",
           text("Target user's TikTok uniqueId (username, without @). Required for platform \"tt\" \xE2\x80\x94 the "
                "tool resolves sec_uid + user_id via get_tt_user_profile.")}}},
        {"required", Json::array({"account_id"})},
        {"additionalProperties", false}};
}

template <class R>
util::Result<R> read_reply(const util::Json& reply) {
    auto record = records::read_record<R>(reply);
    if (!record)
        return util::fail(vz::parse_failure(record.error()));
    return record;
}

// Performs the action; nothing on success, else the failure text.
boost::asio::awaitable<std::optional<std::string>> act(const Verb& verb, const VorizEvovidClient& client,
                                                       std::string platform, std::string instance, std::string user_id,
                                                       std::optional<std::string> sec_uid,
                                                       std::optional<std::string> unique_id) {
    const bool f = verb.follow;
    const char* en_word = f ? "follow" : "unfollow";
    auto not_effective = [&](std::string_view label_en, std::string_view label_zh, std::string details) {
        return process_msg(fmt::format("{}{}未生效：{}", label_zh, verb.zh, details),
                           fmt::format("{} {} did not take effect: {}", label_en, en_word, details));
    };
    if (platform == "x") {
        util::Json payload{{"action", en_word}, {"userId", user_id}};
        auto reply = co_await client.dispatch_in_process("request.exec_action", std::move(payload), instance,
                                                         std::string(f ? "x.follow" : "x.unfollow"));
        co_return reply ? std::nullopt : std::optional<std::string>(reply.error());
    }
    if (platform == "xhs") {
        util::Json payload{{"target_user_id", user_id}};
        auto reply = co_await client.dispatch_in_process(f ? "command.xhs_follow_user" : "command.xhs_unfollow_user",
                                                         std::move(payload), instance,
                                                         std::string(f ? "xhs.follow" : "xhs.unfollow"));
        if (!reply)
            co_return reply.error();
        const auto* data = reply->is_object() && reply->contains("data") ? &(*reply)["data"] : nullptr;
        std::string fstatus;
        if (data && data->is_object() && data->contains("fstatus") && (*data)["fstatus"].is_string())
            fstatus = (*data)["fstatus"].get<std::string>();
        const bool success = reply->is_object() && reply->value("success", false) == true;
        std::int64_t code = 0;
        if (reply->is_object() && reply->contains("code") && (*reply)["code"].is_number_integer())
            code = (*reply)["code"].get<std::int64_t>();
        const bool done = f ? (fstatus == "follows" || fstatus == "mutual")
                            : (success && (fstatus == "none" || fstatus == "followed"));
        if (done)
            co_return std::nullopt;
        co_return not_effective("Xiaohongshu", "小红书",
                                fmt::format("fstatus={} (expected {}), success={}, code={}", fstatus,
                                            f ? "follows or mutual" : "none or followed", success, code));
    }
    if (platform == "ig") {
        util::Json payload{{"userId", user_id}};
        auto reply = co_await client.dispatch_in_process(f ? "command.ig_follow_user" : "command.ig_unfollow_user",
                                                         std::move(payload), instance,
                                                         std::string(f ? "ig.follow" : "ig.unfollow"));
        if (!reply)
            co_return reply.error();
        auto result = read_reply<vz::IgFollowResult>(*reply);
        if (!result)
            co_return result.error();
        if (result->following == f)
            co_return std::nullopt;
        co_return not_effective("Instagram", "Instagram ", fmt::format("following={}", result->following));
    }
    if (platform == "dy") {
        auto result = co_await client.get_dy_set_follow(user_id, f ? 1 : 0, instance);
        if (!result)
            co_return result.error();
        if (result->followStatus == (f ? 1 : 0))
            co_return std::nullopt;
        co_return not_effective("Douyin", "抖音", fmt::format("follow_status={}", result->followStatus));
    }
    if (platform == "tt") {
        auto result = co_await client.get_tt_set_follow(sec_uid.value_or(""), user_id, f ? 1 : 0, unique_id, instance);
        if (!result)
            co_return result.error();
        if (result->followStatus && *result->followStatus == (f ? 1 : 0))
            co_return std::nullopt;
        co_return not_effective("TikTok", "TikTok ", fmt::format("follow_status={}", debug_form(result->followStatus)));
    }
    auto result = co_await client.get_fb_set_follow(user_id, f, instance);
    if (!result)
        co_return result.error();
    if (result->subscribed == f)
        co_return std::nullopt;
    co_return not_effective("Facebook", "Facebook ",
                            fmt::format("subscribed={}, subscribe_status={}", result->subscribed,
                                        debug_form(result->subscribeStatus)));
}

boost::asio::awaitable<ToolResult> run(const Verb& verb, Json input, std::string session_id,
                                       std::filesystem::path working_dir) {
    verb.log.info("{} Tool called: session_id={}, working_dir={}, input={}", verb.tag, session_id, working_dir.string(),
                  compact(input));
    InputReader reader(input, fmt::format("struct {}Input", verb.tool),
                       {"platform", "account_id", "target_user_id", "target_screen_name", "target_unique_id"});
    auto platform_in = reader.optional_string("platform");
    auto account_id = reader.optional_string("account_id");
    auto target_user_id = reader.optional_string("target_user_id");
    auto target_screen_name = reader.optional_string("target_screen_name");
    auto target_unique_id = reader.optional_string("target_unique_id");
    if (!reader.ok())
        co_return ToolResult::error(fmt::format("Invalid input: {}", reader.error()));
    const std::string platform = platform_in.value_or("x");
    if (!task_database::platform_from_short_code(platform))
        co_return ToolResult::error(
            process_msg(fmt::format("不支持的平台：{}（支持：x / xhs / ig / dy / tt / fb / sph）", platform),
                        fmt::format("Unsupported platform: {} (supported: x / xhs / ig / dy / tt / fb / sph)", platform)));
    if (!supplied(account_id))
        co_return ToolResult::error(process_msg("缺少 account_id", "Missing account_id"));
    const bool u1 = supplied(target_user_id).has_value(), u2 = supplied(target_screen_name).has_value(),
               u3 = supplied(target_unique_id).has_value();
    auto requires_text = [&](const char* label_zh, const char* label_en, const char* what) {
        return process_msg(fmt::format("在{}上{}需要 {}", label_zh, verb.zh, what),
                           fmt::format("{} on {} requires {}", verb.gerund, label_en, what));
    };
    if (platform == "x" && !u1 && !u2)
        co_return ToolResult::error(process_msg("缺少 target_user_id 或 target_screen_name，至少需要一个",
                                                "Missing target_user_id or target_screen_name; at least one is required"));
    if (platform == "xhs" && !u1)
        co_return ToolResult::error(requires_text("小红书", "Xiaohongshu", "target_user_id (XHS user_id)"));
    if (platform == "ig" && !u1)
        co_return ToolResult::error(requires_text("Instagram ", "Instagram", "target_user_id (numeric userId)"));
    if (platform == "dy" && !u1)
        co_return ToolResult::error(requires_text("抖音", "Douyin", "target_user_id (numeric uid)"));
    if (platform == "tt" && !u3)
        co_return ToolResult::error(
            requires_text("TikTok ", "TikTok", "target_unique_id (username, used to resolve sec_uid + user_id)"));
    if (platform == "fb" && !u1)
        co_return ToolResult::error(requires_text("Facebook ", "Facebook", "target_user_id (numeric user_id)"));
    auto timeout = bridge_timeout();
    if (!timeout)
        co_return ToolResult::error(process_msg(fmt::format("读取 VorizEvovid 配置失败：{}", timeout.error()),
                                                fmt::format("Failed to read VorizEvovid config: {}", timeout.error())));
    const VorizEvovidClient client(*timeout);
    auto target = co_await resolver::resolve_target(client, platform, account_id, std::nullopt);
    if (!target) {
        verb.log.warn("{} Resolve instance failed: {}", verb.tag, target.error());
        co_return ToolResult::error(process_msg(fmt::format("解析 instance_id 失败：{}", target.error()),
                                                fmt::format("Failed to resolve instance_id: {}", target.error())));
    }
    const std::string guard_account = target->account_id ? *target->account_id : *account_id;
    if (auto managed = guard::ensure_managed_account(working_dir, platform, guard_account); !managed)
        co_return ToolResult::error(managed.error());

    std::string user_id;
    std::optional<std::string> screen_name, unique_id, sec_uid;
    if (platform == "x") {
        if (u1) {
            user_id = *target_user_id;
            screen_name = target_screen_name;
        } else {
            verb.log.info("{} Looking up user_id for screen_name={}", verb.tag, *target_screen_name);
            auto user = co_await client.get_user(*target_screen_name, target->instance_id);
            if (!user) {
                verb.log.warn("{} get_user failed: {}", verb.tag, user.error());
                co_return ToolResult::error(process_msg(fmt::format("解析目标 user_id 失败：{}", user.error()),
                                                        fmt::format("Failed to resolve target user_id: {}", user.error())));
            }
            if (user->id.empty())
                co_return ToolResult::error(process_msg(
                    fmt::format("get_user 返回的 user.id 为空，screen_name={}", *target_screen_name),
                    fmt::format("get_user returned an empty user.id, screen_name={}", *target_screen_name)));
            user_id = user->id;
            screen_name = target_screen_name;
        }
    } else if (platform == "tt") {
        verb.log.info("{} TikTok looking up user_id/sec_uid for uniqueId={}", verb.tag, *target_unique_id);
        auto profile = co_await client.get_tt_user_profile(*target_unique_id, std::nullopt, target->instance_id);
        if (!profile) {
            verb.log.warn("{} get_tt_user_profile failed: {}", verb.tag, profile.error());
            co_return ToolResult::error(
                process_msg(fmt::format("解析 TikTok 目标 user_id/sec_uid 失败：{}", profile.error()),
                            fmt::format("Failed to resolve TikTok target user_id/sec_uid: {}", profile.error())));
        }
        if (profile->userId.empty() || profile->secUid.empty())
            co_return ToolResult::error(process_msg(
                fmt::format("get_tt_user_profile 返回的 user_id/sec_uid 为空，uniqueId={}", *target_unique_id),
                fmt::format("get_tt_user_profile returned an empty user_id/sec_uid, uniqueId={}", *target_unique_id)));
        user_id = profile->userId;
        sec_uid = profile->secUid;
        unique_id = target_unique_id;
    } else if (platform == "sph") {
        co_return ToolResult::error(verb.follow ? process_msg("视频号不支持关注用户", "WeChat Channels does not support following users")
                                                : process_msg("视频号不支持取消关注用户",
                                                              "WeChat Channels does not support unfollowing users"));
    } else {
        user_id = *target_user_id;
    }

    auto failure = co_await act(verb, client, platform, target->instance_id, user_id, sec_uid, unique_id);
    if (failure) {
        verb.log.warn("{} {} API failed: platform={} target_user_id={} error={}", verb.tag,
                      verb.follow ? "follow" : "unfollow", platform, user_id, *failure);
        co_return ToolResult::error(verb.follow ? process_msg(fmt::format("关注失败：{}", *failure),
                                                              fmt::format("Follow failed: {}", *failure))
                                                : process_msg(fmt::format("取消关注失败：{}", *failure),
                                                              fmt::format("Unfollow failed: {}", *failure)));
    }
    verb.log.info("{} {}: platform={} target_user_id={} screen_name={} unique_id={} session_id={}", verb.tag,
                  verb.follow ? "Followed" : "Unfollowed", platform, user_id, debug_form(screen_name),
                  debug_form(unique_id), session_id);
    Json result{{verb.follow ? "followed" : "unfollowed", true},
                {"platform", platform},
                {"target_user_id", user_id},
                {"target_screen_name", screen_name ? Json(*screen_name) : Json(nullptr)},
                {"target_unique_id", unique_id ? Json(*unique_id) : Json(nullptr)},
                {"acted_as_instance_id", target->instance_id}};
    co_return ToolResult::success(pretty(result));
}

class FollowTool final : public radaviz::tools::Tool {
public:
    explicit FollowTool(const Verb& verb) : verb_(verb), description_(agent_tools::description(verb)) {}
    std::string_view name() const override { return verb_.tool; }
    std::string_view description() const override { return description_; }
    PermissionLevel permission_level() const override { return PermissionLevel::Execute; }
    bool self_gates() const override { return false; }
    Json input_schema() const override { return schema(verb_); }
    boost::asio::awaitable<ToolResult> execute(Json input, const ToolContext& context) const override {
        std::string session_id = context.session_id;
        std::filesystem::path working_dir = context.working_dir;
        co_return co_await run(verb_, std::move(input), std::move(session_id), std::move(working_dir));
    }

private:
    const Verb& verb_;
    std::string description_;
};

}  // namespace

std::unique_ptr<radaviz::tools::Tool> make_follow_user_tool() { return std::make_unique<FollowTool>(kFollow); }
std::unique_ptr<radaviz::tools::Tool> make_unfollow_user_tool() { return std::make_unique<FollowTool>(kUnfollow); }

}  // namespace rudevezivi::agent_tools

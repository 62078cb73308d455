#include "agent_tools/common.hpp"
#include "agent_tools/tools.hpp"

#include "services/vorizevovid/account_instance_index.hpp"
#include "task_database/platform.hpp"
#include "task_database/task_database.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace rudevezivi::agent_tools {

namespace {

namespace fs = std::filesystem;
namespace index = services::vorizevovid::account_instance_index;
using radaviz::tools::PermissionLevel;
using radaviz::tools::ToolContext;
using task_database::PostSyncPlatform;
using task_database::TaskDatabase;

constexpr util::LogTarget module_log("rudevezivi::list_managed_accounts_tool");

constexpr std::string_view kDescription =
    "List all managed accounts in the current workspace across X (Twitter), Xiaohongshu (xhs), Instagram (ig), "
    "Douyin (\xE6\x8A\x96\xE9\x9F\xB3), TikTok, Facebook, and WeChat Channels (\xE8\xA7\x86\xE9\xA2\x91\xE5\x8F\xB7). "
    "Use this to show the user which accounts are available for a prompt-tool task, or to verify account identifiers "
    "before creating a task. Optional input: { \"platform\": \"x\" | \"xhs\" | \"ig\" | \"dy\" | \"tt\" | \"fb\" | "
    "\"sph\" | \"all\" }. Default is \"all\". TikTok accounts are identified by unique_id (the @username), which is "
    "returned alongside the numeric user_id. WeChat Channels accounts are identified by account_id (the channel's sph "
    "user id) and also return finder_username. Only accounts that are currently ONLINE (i.e. their browser instance is "
    "connected) are returned \xE2\x80\x94 an account managed in the database but whose browser is closed will not "
    "appear.";

template <class T>
Json opt(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Appends the platform's online accounts; false when its read failed.
void append_platform(TaskDatabase& db, PostSyncPlatform platform, Json& accounts) {
    const auto code = std::string(task_database::short_code(platform));
    auto online = [&](const std::string& account_id) { return index::get_by_account(code, account_id).has_value(); };
    auto base = [&](const std::string& id, const auto& avatar, const auto& name, bool managed) {
        return Json{{"account_id", id},        {"avatar_url", opt(avatar)}, {"connection_status", "online"},
                    {"display_name", opt(name)}, {"is_managed", managed},     {"platform", code}};
    };
    auto failed = [&](std::string_view name, const std::string& error) {
        module_log.warn("[ListManagedAccounts] {} query failed: {}", name, error);
    };
    switch (platform) {
        case PostSyncPlatform::Twitter: {
            auto rows = db.get_managed_accounts_with_latest_snapshot();
            if (!rows)
                return failed("twitter", rows.error().message);
            for (const auto& row : *rows) {
                if (!online(row.twitter_id))
                    continue;
                auto entry = base(row.twitter_id, row.avatar_url, row.display_name, row.is_managed);
                entry["followers_count"] = opt(row.followers_count);
                entry["following_count"] = opt(row.following_count);
                entry["latest_snapshot_at"] = opt(row.latest_snapshot_at);
                entry["screen_name"] = opt(row.screen_name);
                accounts.push_back(std::move(entry));
            }
            return;
        }
        case PostSyncPlatform::Xhs: {
            auto rows = db.get_xhs_accounts_with_latest_trend();
            if (!rows)
                return failed("xhs", rows.error().message);
            for (const auto& row : *rows) {
                if (!online(row.xhs_user_id))
                    continue;
                auto entry = base(row.xhs_user_id, row.avatar_url, row.nickname, row.is_managed);
                entry["fans_count"] = opt(row.fans_count);
                entry["follows_count"] = opt(row.follows_count);
                entry["likes_count"] = opt(row.likes_count);
                entry["latest_trend_at"] = opt(row.trend_at);
                accounts.push_back(std::move(entry));
            }
            return;
        }
        case PostSyncPlatform::Ig: {
            auto rows = db.get_ig_accounts_with_latest_trend();
            if (!rows)
                return failed("ig", rows.error().message);
            for (const auto& row : *rows) {
                if (!online(row.ig_user_id))
                    continue;
                auto entry = base(row.ig_user_id, row.avatar_url, row.full_name, row.is_managed);
                entry["followers_count"] = opt(row.followers_count);
                entry["following_count"] = opt(row.following_count);
                entry["media_count"] = opt(row.media_count);
                entry["latest_trend_at"] = opt(row.trend_at);
                entry["username"] = opt(row.username);
                accounts.push_back(std::move(entry));
            }
            return;
        }
        case PostSyncPlatform::Douyin: {
            auto rows = db.get_douyin_accounts_with_latest_trend();
            if (!rows)
                return failed("douyin", rows.error().message);
            for (const auto& row : *rows) {
                if (!online(row.douyin_user_id))
                    continue;
                auto entry = base(row.douyin_user_id, row.avatar_url, row.nickname, row.is_managed);
                entry["fans_count"] = opt(row.fans_count);
                entry["follows_count"] = opt(row.follows_count);
                entry["like_count"] = opt(row.like_count);
                entry["latest_trend_at"] = opt(row.trend_at);
                entry["sec_uid"] = opt(row.sec_uid);
                accounts.push_back(std::move(entry));
            }
            return;
        }
        case PostSyncPlatform::Tiktok: {
            auto rows = db.get_tiktok_accounts_with_latest_trend();
            if (!rows)
                return failed("tiktok", rows.error().message);
            for (const auto& row : *rows) {
                if (!online(row.tiktok_user_id))
                    continue;
                auto entry = base(row.tiktok_user_id, row.avatar_url, row.nickname, row.is_managed);
                entry["follower_count"] = opt(row.follower_count);
                entry["following_count"] = opt(row.following_count);
                entry["heart_count"] = opt(row.digg_count);
                entry["video_count"] = opt(row.video_count);
                entry["latest_trend_at"] = opt(row.trend_at);
                entry["unique_id"] = opt(row.unique_id);
                accounts.push_back(std::move(entry));
            }
            return;
        }
        case PostSyncPlatform::Facebook: {
            auto rows = db.get_facebook_accounts_with_latest_trend();
            if (!rows)
                return failed("facebook", rows.error().message);
            for (const auto& row : *rows) {
                if (!online(row.facebook_user_id))
                    continue;
                auto entry = base(row.facebook_user_id, row.avatar_url, row.display_name, row.is_managed);
                entry["follower_count"] = opt(row.follower_count);
                entry["following_count"] = opt(row.following_count);
                accounts.push_back(std::move(entry));
            }
            return;
        }
        case PostSyncPlatform::WechatChannels: {
            auto rows = db.get_wechat_channels_accounts_with_latest_trend();
            if (!rows)
                return failed("wechat_channels", rows.error().message);
            for (const auto& row : *rows) {
                if (!online(row.sph_user_id))
                    continue;
                auto entry = base(row.sph_user_id, row.avatar_url, row.nickname, row.is_managed);
                entry["fans_count"] = opt(row.fans_count);
                entry["feeds_count"] = opt(row.feeds_count);
                entry["finder_username"] = opt(row.finder_username);
                entry["latest_trend_at"] = opt(row.trend_at);
                accounts.push_back(std::move(entry));
            }
            return;
        }
    }
}

ToolResult list_accounts(const Json& input, const ToolContext& context) {
    module_log.info("[ListManagedAccounts] Tool called: session_id={}, working_dir={}, input={}", context.session_id,
                    context.working_dir.string(), compact(input));
    InputReader reader(input, "struct ListManagedAccountsInput", {"platform"});
    auto platform = reader.optional_string("platform");
    if (!reader.ok())
        return ToolResult::error(fmt::format("Invalid input: {}", reader.error()));
    std::string filter = "all";
    if (platform) {
        filter = std::string(trim(*platform));
        std::ranges::transform(filter, filter.begin(), [](unsigned char c) { return std::tolower(c); });
    }
    module_log.info("[ListManagedAccounts] Resolved platform filter: \"{}\" (session_id={})", filter, context.session_id);
    std::vector<PostSyncPlatform> selected;
    if (filter == "all") {
        selected.assign(task_database::all_post_sync_platforms.begin(), task_database::all_post_sync_platforms.end());
    } else if (auto code = task_database::platform_from_short_code(filter)) {
        selected = {*code};
    } else if (auto name = task_database::platform_from_full_name(filter)) {
        selected = {*name};
    } else {
        return ToolResult::error(fmt::format("Unknown platform \"{}\". Expected one of: x / xhs / ig / dy / tt / fb / "
                                             "sph or \"all\".",
                                             filter));
    }
    const auto db_path = context.working_dir / ".rudevezivi" / "rudevezivi.db";
    std::error_code error;
    (void)fs::status(db_path, error);
    if (error || !fs::exists(db_path, error))
        return ToolResult::error(
            fmt::format("Rudevezivi database not found at {}. Has the workspace been initialized?", db_path.string()));
    auto db = TaskDatabase::open(db_path);
    if (!db)
        return ToolResult::error(fmt::format("Failed to open Rudevezivi database: {}", db.error().message));
    Json accounts = Json::array();
    for (auto one : selected)
        append_platform(*db, one, accounts);
    Json document{{"accounts", accounts}, {"count", accounts.size()}, {"platform_filter", filter}};
    module_log.info("[ListManagedAccounts] Tool completed: platform={}, count={}, session_id={}", filter,
                    accounts.size(), context.session_id);
    return ToolResult::success(pretty(document));
}

class ListManagedAccountsTool final : public radaviz::tools::Tool {
public:
    std::string_view name() const override { return "ListManagedAccounts"; }
    std::string_view description() const override { return kDescription; }
    PermissionLevel permission_level() const override { return PermissionLevel::ReadOnly; }
    bool self_gates() const override { return false; }
    Json input_schema() const override {
        Json codes = platform_code_enum();
        codes.push_back("all");
        return Json{{"type", "object"},
                    {"properties",
                     {{"platform",
                       {{"type", "string"},
                        {"enum", codes},
                        {"description", "Filter by platform short code. Defaults to \"all\"."}}}}},
                    {"additionalProperties", false}};
    }
    boost::asio::awaitable<ToolResult> execute(Json input, const ToolContext& context) const override {
        co_return list_accounts(input, context);
    }
};

}  // namespace

std::unique_ptr<radaviz::tools::Tool> make_list_managed_accounts_tool() {
    return std::make_unique<ListManagedAccountsTool>();
}

}  // namespace rudevezivi::agent_tools

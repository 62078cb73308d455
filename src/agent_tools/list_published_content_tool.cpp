#include "agent_tools/common.hpp"
#include "agent_tools/tools.hpp"

#include "platform_ops/platform_ops.hpp"
#include "services/session_constraints.hpp"
#include "services/vorizevovid/instance_resolver.hpp"
#include "services/vorizevovid/managed_account_guard.hpp"
#include "task_database/platform.hpp"

#include <fmt/format.h>

#include <limits>

namespace rudevezivi::agent_tools {

namespace {

namespace resolver = services::vorizevovid::instance_resolver;
namespace guard = services::vorizevovid::managed_account_guard;
using radaviz::tools::PermissionLevel;
using radaviz::tools::ToolContext;
using services::session_constraints::process_msg;
using services::vorizevovid::VorizEvovidClient;

constexpr std::string_view kDescription =
    "List published content for a given platform account. Supports X (Twitter), XHS (Xiaohongshu), Instagram, Douyin, "
    "TikTok, Facebook and WeChat Channels with pagination via cursor. Each XHS item includes xsec_token, which is "
    "required by FetchContentStats. Instagram items use the shortcode as content_id, which is required by "
    "FetchContentStats. WeChat Channels paginates by page number inside cursor (1-based) and needs content_type: video "
    "(default) or image.";

struct ListContentTarget {
    std::string platform;
    std::optional<std::string> instance_id, account_id, cursor;
    std::optional<std::uint32_t> limit;
    std::optional<std::string> content_type;
};

util::Result<std::vector<ListContentTarget>> read_targets(const Json& input) {
    InputReader reader(input, "struct ListContentInput", {"targets"});
    if (reader.ok() && !reader.object().contains("targets"))
        reader.fail("missing field `targets`");
    const Json* list = reader.raw("targets");
    if (reader.ok() && (!list || !list->is_array()))
        reader.fail(invalid_type(list ? *list : Json(), "a sequence"));
    if (!reader.ok())
        return util::fail(reader.error());
    std::vector<ListContentTarget> targets;
    for (const auto& item : *list) {
        InputReader one(item, "struct ListContentTarget",
                        {"platform", "instance_id", "account_id", "cursor", "limit", "content_type"});
        ListContentTarget target;
        target.platform = one.required_string("platform");
        target.instance_id = one.optional_string("instance_id");
        target.account_id = one.optional_string("account_id");
        target.cursor = one.optional_string("cursor");
        if (auto limit = one.optional_int("limit", 0, std::numeric_limits<std::uint32_t>::max()))
            target.limit = static_cast<std::uint32_t>(*limit);
        target.content_type = one.optional_string("content_type");
        if (!one.ok())
            return util::fail(one.error());
        targets.push_back(std::move(target));
    }
    return targets;
}

Json opt(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

Json failed_result(const std::string& platform, const std::optional<std::string>& instance,
                   const std::optional<std::string>& account, std::string error) {
    return Json{{"platform", platform}, {"instanceId", opt(instance)}, {"accountId", opt(account)},
                {"status", "failed"},   {"items", nullptr},           {"nextCursor", nullptr},
                {"hasMore", false},     {"error", std::move(error)}};
}

boost::asio::awaitable<ToolResult> list_content(Json input, std::filesystem::path working_dir) {
    auto targets = read_targets(input);
    if (!targets)
        co_return ToolResult::error(process_msg(fmt::format("解析参数失败：{}", targets.error()),
                                                fmt::format("Failed to parse arguments: {}", targets.error())));
    if (targets->empty())
        co_return ToolResult::error(process_msg("targets 不能为空", "targets must not be empty"));
    for (std::size_t i = 0; i < targets->size(); ++i) {
        const auto& target = (*targets)[i];
        if (!supplied(target.account_id))
            co_return ToolResult::error(process_msg(fmt::format("targets[{}] 缺少 account_id", i),
                                                    fmt::format("targets[{}] is missing account_id", i)));
        if (!task_database::platform_from_short_code(target.platform))
            co_return ToolResult::error(
                process_msg(fmt::format("targets[{}].platform 不受支持：{}", i, target.platform),
                            fmt::format("targets[{}].platform is not supported: {}", i, target.platform)));
    }
    auto timeout = bridge_timeout();
    if (!timeout)
        co_return ToolResult::error(process_msg(fmt::format("读取 VorizEvovid 配置失败：{}", timeout.error()),
                                                fmt::format("Failed to read VorizEvovid config: {}", timeout.error())));
    const VorizEvovidClient client(*timeout);
    Json requested = input.is_object() ? input["targets"] : Json::array();
    Json results = Json::array();
    std::size_t success = 0, failed = 0, total_items = 0;
    for (const auto& target : *targets) {
        auto resolved = co_await resolver::resolve_target(client, target.platform, target.account_id, target.instance_id);
        if (!resolved) {
            results.push_back(failed_result(target.platform, target.instance_id, target.account_id, resolved.error()));
            ++failed;
            continue;
        }
        const std::string account = resolved->account_id ? *resolved->account_id : target.account_id.value_or("");
        if (auto managed = guard::ensure_managed_account(working_dir, resolved->platform, account); !managed)
            co_return ToolResult::error(managed.error());
        auto platform = task_database::platform_from_short_code(resolved->platform);
        if (!platform) {
            results.push_back(failed_result(resolved->platform, resolved->instance_id, resolved->account_id,
                                            process_msg(fmt::format("不支持的平台：{}", resolved->platform),
                                                        fmt::format("Unsupported platform: {}", resolved->platform))));
            ++failed;
            continue;
        }
        platform_ops::ListPublishedRequest request;
        request.instance_id = resolved->instance_id;
        request.account_id = account;
        request.cursor = target.cursor;
        request.content_type = target.content_type;
        request.limit = target.limit.value_or(20);
        auto page = co_await platform_ops::platform_ops_for(*platform).list_published(client, request);
        if (!page) {
            results.push_back(failed_result(resolved->platform, resolved->instance_id, resolved->account_id, page.error()));
            ++failed;
            continue;
        }
        Json items = Json::array();
        for (const auto& item : page->items)
            items.push_back(Json(platform_ops::to_json(item)));
        total_items += page->items.size();
        ++success;
        results.push_back(Json{{"platform", resolved->platform},
                               {"instanceId", resolved->instance_id},
                               {"accountId", opt(resolved->account_id)},
                               {"status", "success"},
                               {"items", std::move(items)},
                               {"nextCursor", opt(page->next_cursor)},
                               {"hasMore", page->has_more},
                               {"error", nullptr}});
    }
    Json report{{"requestedTargets", std::move(requested)},
                {"results", std::move(results)},
                {"summary",
                 {{"total", targets->size()},
                  {"success", success},
                  {"failed", failed},
                  {"notImplemented", 0},
                  {"totalItems", total_items}}}};
    co_return ToolResult::success(pretty(report));
}

class ListPublishedContentTool final : public radaviz::tools::Tool {
public:
    std::string_view name() const override { return "ListPublishedContent"; }
    std::string_view description() const override { return kDescription; }
    PermissionLevel permission_level() const override { return PermissionLevel::ReadOnly; }
    bool self_gates() const override { return false; }
    Json input_schema() const override {
        Json item{{"type", "object"},
                  {"required", Json::array({"platform", "account_id"})},
                  {"properties",
                   {{"platform", {{"type", "string"}, {"enum", platform_code_enum()}}},
                    {"account_id",
                     {{"type", "string"},
                      {"description",
                       "Platform account unique key: X rest_id, XHS user_id, IG pk, Douyin uid, TikTok user_id"}}},
                    {"cursor",
                     {{"type", "string"},
                      {"description", "Pagination cursor (all platforms). Empty or omitted for first page."}}},
                    {"content_type",
                     {{"type", "string"},
                      {"enum", Json::array({"video", "image"})},
                      {"description", "WeChat Channels only: which work type to list. Defaults to video."}}},
                    {"limit",
                     {{"type", "integer"},
                      {"description",
                       "Max items per page. Default 20. Ignored by WeChat Channels, whose post_list API has a fixed "
                       "page size (20 videos / 6 image posts per page); the returned page may be smaller than this "
                       "value."}}}}}};
        return Json{{"type", "object"},
                    {"required", Json::array({"targets"})},
                    {"properties",
                     {{"targets",
                       {{"type", "array"},
                        {"minItems", 1},
                        {"description", "Required list targets. Each must specify platform and account_id."},
                        {"items", std::move(item)}}}}}};
    }
    boost::asio::awaitable<ToolResult> execute(Json input, const ToolContext& context) const override {
        std::filesystem::path working_dir = context.working_dir;
        co_return co_await list_content(std::move(input), std::move(working_dir));
    }
};

}  // namespace

std::unique_ptr<radaviz::tools::Tool> make_list_published_content_tool() {
    return std::make_unique<ListPublishedContentTool>();
}

}  // namespace rudevezivi::agent_tools

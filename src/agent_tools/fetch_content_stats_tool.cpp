#include "agent_tools/common.hpp"
#include "agent_tools/content_stats.hpp"
#include "agent_tools/tools.hpp"

#include "services/session_constraints.hpp"
#include "services/vorizevovid/instance_resolver.hpp"
#include "services/vorizevovid/managed_account_guard.hpp"
#include "task_database/platform.hpp"

#include <fmt/format.h>

namespace rudevezivi::agent_tools {

namespace {

namespace resolver = services::vorizevovid::instance_resolver;
namespace guard = services::vorizevovid::managed_account_guard;
namespace stats = fetch_content_stats;
using radaviz::tools::PermissionLevel;
using radaviz::tools::ToolContext;
using services::session_constraints::process_msg;
using services::vorizevovid::VorizEvovidClient;

struct FetchStatsTarget {
    std::string platform;
    std::optional<std::string> instance_id, account_id;
    std::vector<std::string> content_ids;
    std::optional<std::string> xsec_token;
};

util::Result<std::vector<FetchStatsTarget>> read_targets(const Json& input) {
    InputReader reader(input, "struct FetchStatsInput", {"targets"});
    if (reader.ok() && !reader.object().contains("targets"))
        reader.fail("missing field `targets`");
    const Json* list = reader.raw("targets");
    if (reader.ok() && (!list || !list->is_array()))
        reader.fail(invalid_type(list ? *list : Json(), "a sequence"));
    if (!reader.ok())
        return util::fail(reader.error());
    std::vector<FetchStatsTarget> targets;
    for (const auto& item : *list) {
        InputReader one(item, "struct FetchStatsTarget", {"platform", "instance_id", "account_id", "content_ids", "xsec_token"});
        FetchStatsTarget target;
        target.platform = one.required_string("platform");
        target.instance_id = one.optional_string("instance_id");
        target.account_id = one.optional_string("account_id");
        if (one.ok() && !one.object().contains("content_ids"))
            one.fail("missing field `content_ids`");
        if (const Json* ids = one.raw("content_ids"); one.ok()) {
            if (!ids || !ids->is_array()) {
                one.fail(invalid_type(ids ? *ids : Json(), "a sequence"));
            } else {
                for (const auto& id : *ids) {
                    if (!id.is_string()) {
                        one.fail(invalid_type(id, "a string"));
                        break;
                    }
                    target.content_ids.push_back(id.get<std::string>());
                }
            }
        }
        target.xsec_token = one.optional_string("xsec_token");
        if (!one.ok())
            return util::fail(one.error());
        targets.push_back(std::move(target));
    }
    return targets;
}

Json opt(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

boost::asio::awaitable<ToolResult> fetch(Json input, std::filesystem::path working_dir) {
    auto targets = read_targets(input);
    if (!targets)
        co_return ToolResult::error(process_msg(fmt::format("解析参数失败：{}", targets.error()),
                                                fmt::format("Failed to parse arguments: {}", targets.error())));
    if (targets->empty())
        co_return ToolResult::error(process_msg("targets 不能为空", "targets must not be empty"));
    for (std::size_t i = 0; i < targets->size(); ++i) {
        const auto& t = (*targets)[i];
        if (!supplied(t.account_id))
            co_return ToolResult::error(process_msg(fmt::format("targets[{}] 缺少 account_id", i),
                                                    fmt::format("targets[{}] is missing account_id", i)));
        if (!task_database::platform_from_short_code(t.platform))
            co_return ToolResult::error(process_msg(fmt::format("targets[{}].platform 不受支持：{}", i, t.platform),
                                                    fmt::format("targets[{}].platform is not supported: {}", i, t.platform)));
        if (t.content_ids.empty())
            co_return ToolResult::error(process_msg(fmt::format("targets[{}].content_ids 不能为空", i),
                                                    fmt::format("targets[{}].content_ids must not be empty", i)));
        if (t.platform == "xhs" && !t.xsec_token)
            co_return ToolResult::error(process_msg(fmt::format("targets[{}] 平台为 xhs 时需要 xsec_token", i),
                                                    fmt::format("targets[{}] platform=xhs requires xsec_token", i)));
    }
    auto timeout = bridge_timeout();
    if (!timeout)
        co_return ToolResult::error(process_msg(fmt::format("读取 VorizEvovid 配置失败：{}", timeout.error()),
                                                fmt::format("Failed to read VorizEvovid config: {}", timeout.error())));
    const VorizEvovidClient client(*timeout);
    Json requested = input.is_object() ? input["targets"] : Json::array();
    Json resolved_list = Json::array(), results = Json::array();
    std::size_t success = 0, partial = 0, failed = 0, queried = 0;
    for (const auto& t : *targets)
        queried += t.content_ids.size();
    for (const auto& t : *targets) {
        auto resolved = co_await resolver::resolve_target(client, t.platform, t.account_id, t.instance_id);
        if (!resolved) {
            results.push_back(Json{{"platform", t.platform}, {"instanceId", opt(t.instance_id)},
                                   {"accountId", opt(t.account_id)}, {"status", "failed"},
                                   {"stats", nullptr},       {"error", resolved.error()}});
            ++failed;
            continue;
        }
        const std::string account = resolved->account_id ? *resolved->account_id : *t.account_id;
        if (auto managed = guard::ensure_managed_account(working_dir, resolved->platform, account); !managed)
            co_return ToolResult::error(managed.error());
        const stats::ResolvedTarget target{resolved->platform, resolved->instance_id, resolved->account_id,
                                           resolved->account_label};
        resolved_list.push_back(Json{{"platform", target.platform},
                                     {"instanceId", target.instance_id},
                                     {"accountId", opt(target.account_id)},
                                     {"accountLabel", opt(target.account_label)}});
        auto records = co_await stats::fetch_stats_for_target(client, target, t.content_ids, t.xsec_token);
        std::size_t ok = 0;
        Json entries = Json::array();
        for (const auto& record : records) {
            ok += record.error ? 0 : 1;
            entries.push_back(stats::to_json(record));
        }
        const char* status = ok == 0 ? "failed" : ok < records.size() ? "partial" : "success";
        (ok == 0 ? failed : ok < records.size() ? partial : success) += 1;
        results.push_back(Json{{"platform", target.platform}, {"instanceId", target.instance_id},
                               {"accountId", opt(target.account_id)}, {"status", status},
                               {"stats", std::move(entries)},   {"error", nullptr}});
    }
    Json document{{"requestedTargets", std::move(requested)},
                  {"resolvedTargets", std::move(resolved_list)},
                  {"results", std::move(results)},
                  {"summary",
                   {{"total", targets->size()},
                    {"success", success},
                    {"partial", partial},
                    {"failed", failed},
                    {"totalContentsQueried", queried}}}};
    co_return ToolResult::success(pretty(document));
}

class FetchContentStatsTool final : public radaviz::tools::Tool {
public:
    std::string_view name() const override { return "FetchContentStats"; }
    std::string_view description() const override {
        return "Fetch likes, comments, shares, and views for published content on X, Xiaohongshu, Instagram, Douyin, or "
               "TikTok. Targets are required. Each target must specify platform, at least one content_id, and "
               "account_id. Returns per-content stats; partial success is possible if some content_ids fail.";
    }
    PermissionLevel permission_level() const override { return PermissionLevel::ReadOnly; }
    bool self_gates() const override { return false; }
    Json input_schema() const override {
        Json item{{"type", "object"},
                  {"properties",
                   {{"platform", {{"type", "string"}, {"enum", platform_code_enum()}}},
                    {"account_id",
                     {{"type", "string"},
                      {"description",
                       "Platform account unique key: X rest_id, XHS user_id, IG pk, Douyin uid, TikTok user_id"}}},
                    {"content_ids",
                     {{"type", "array"},
                      {"description", "Platform content IDs to query (e.g. tweet id, note id, media id)."},
                      {"items", {{"type", "string"}}},
                      {"minItems", 1}}},
                    {"xsec_token",
                     {{"type", "string"},
                      {"description", "XHS only: xsec_token for the note, required when platform is xhs."}}}}},
                  {"required", Json::array({"platform", "content_ids", "account_id"})}};
        return Json{{"type", "object"},
                    {"properties",
                     {{"targets",
                       {{"type", "array"},
                        {"description", "Required fetch targets. Each must specify platform, content_ids, and account_id."},
                        {"items", std::move(item)},
                        {"minItems", 1}}}}},
                    {"required", Json::array({"targets"})}};
    }
    boost::asio::awaitable<ToolResult> execute(Json input, const ToolContext& context) const override {
        std::filesystem::path working_dir = context.working_dir;
        co_return co_await fetch(std::move(input), std::move(working_dir));
    }
};

}  // namespace

std::unique_ptr<radaviz::tools::Tool> make_fetch_content_stats_tool() {
    return std::make_unique<FetchContentStatsTool>();
}

}  // namespace rudevezivi::agent_tools

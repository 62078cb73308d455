#include "agent_tools/common.hpp"
#include "agent_tools/tools.hpp"

#include "services/session_constraints.hpp"
#include "services/vorizevovid/instance_resolver.hpp"
#include "task_database/platform.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>

namespace rudevezivi::agent_tools {

namespace {

namespace resolver = services::vorizevovid::instance_resolver;
using radaviz::tools::PermissionLevel;
using radaviz::tools::ToolContext;
using services::session_constraints::process_msg;
using services::vorizevovid::VorizEvovidClient;

constexpr util::LogTarget module_log("rudevezivi::resolve_instance_tool");

constexpr std::string_view kDescription =
    "Resolve a managed account to its VorizEvovid instance_id, or list online instances when no id is provided. "
    "Input: { \"platform\": \"x\" | \"xhs\" | \"ig\" | \"dy\" | \"tt\" | \"fb\", \"instance_id\": \"<optional>\", "
    "\"account_id\": \"<optional>\" }. account_id accepts a raw platform ID (e.g. X rest_id) or \"[screen_name:xxx]\" "
    "for X. If both instance_id and account_id are omitted, returns { platform, count, instances: [{ instance_id, "
    "instance_name, client_name, client_version, x_screen_name }] }. Otherwise returns { platform, instance_id, "
    "account_id, account_label }.";

std::string text_member(const util::Json& snapshot, const char* key) {
    if (!snapshot.is_object())
        return {};
    auto it = snapshot.find(key);
    return it != snapshot.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string optional_text(const std::optional<std::string>& value) {
    return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}

boost::asio::awaitable<ToolResult> resolve(Json input, std::string session_id, std::string working_dir) {
    module_log.info("[ResolveInstance] Tool called: session_id={}, working_dir={}, input={}", session_id, working_dir,
                    compact(input));
    InputReader reader(input, "struct ResolveInstanceInput", {"platform", "instance_id", "account_id"});
    auto platform = reader.required_string("platform");
    auto instance_id = reader.optional_string("instance_id");
    auto account_id = reader.optional_string("account_id");
    if (!reader.ok())
        co_return ToolResult::error(fmt::format("Invalid input: {}", reader.error()));
    const auto instance = supplied(instance_id);
    const auto account = supplied(account_id);
    if (!task_database::platform_from_short_code(platform))
        co_return ToolResult::error(process_msg(fmt::format("不支持的平台：{}", platform),
                                                fmt::format("Unsupported platform: {}", platform)));
    auto timeout = bridge_timeout();
    if (!timeout)
        co_return ToolResult::error(process_msg(fmt::format("读取 VorizEvovid 配置失败：{}", timeout.error()),
                                                fmt::format("Failed to read VorizEvovid config: {}", timeout.error())));
    const VorizEvovidClient client(*timeout);
    if (instance || account) {
        auto target = co_await resolver::resolve_target(client, platform, account, instance);
        if (!target) {
            module_log.warn("[ResolveInstance] Resolve failed: {}", target.error());
            co_return ToolResult::error(target.error());
        }
        module_log.info("[ResolveInstance] Resolved: platform={} instance_id={} account_id={} label={}",
                        target->platform, target->instance_id, optional_text(target->account_id),
                        optional_text(target->account_label));
        Json document{{"platform", target->platform},
                      {"instance_id", target->instance_id},
                      {"account_id", target->account_id ? Json(*target->account_id) : Json(nullptr)},
                      {"account_label", target->account_label ? Json(*target->account_label) : Json(nullptr)}};
        co_return ToolResult::success(pretty(document));
    }
    auto instances = co_await client.get_instances();
    if (!instances)
        co_return ToolResult::error(instances.error());
    Json entries = Json::array();
    for (const auto& snapshot : *instances)
        entries.push_back(Json{{"instance_id", text_member(snapshot, "instanceId")},
                               {"instance_name", text_member(snapshot, "instanceName")},
                               {"client_name", text_member(snapshot, "clientName")},
                               {"client_version", text_member(snapshot, "clientVersion")},
                               {"x_screen_name", text_member(snapshot, "xScreenName")}});
    Json document{{"platform", platform}, {"count", entries.size()}, {"instances", std::move(entries)}};
    co_return ToolResult::success(pretty(document));
}

class ResolveInstanceTool final : public radaviz::tools::Tool {
public:
    std::string_view name() const override { return "ResolveInstance"; }
    std::string_view description() const override { return kDescription; }
    PermissionLevel permission_level() const override { return PermissionLevel::ReadOnly; }
    bool self_gates() const override { return false; }
    Json input_schema() const override {
        return Json{
            {"type", "object"},
            {"properties",
             {{"platform", {{"type", "string"}, {"enum", platform_code_enum()}, {"description", "Target platform."}}},
              {"instance_id",
               {{"type", "string"},
                {"description", "VorizEvovid instanceId. If provided, skips the account_id scan and directly enriches."}}},
              {"account_id",
               {{"type", "string"},
                {"description", "Platform account ID. Accepts raw ID (X rest_id / xhs user_id / ig user_id) or "
                                "\"[screen_name:xxx]\" for X. Used when instance_id is unknown."}}}}},
            {"required", Json::array({"platform"})},
            {"additionalProperties", false}};
    }
    boost::asio::awaitable<ToolResult> execute(Json input, const ToolContext& context) const override {
        std::string session_id = context.session_id;
        std::string working_dir = context.working_dir.string();
        co_return co_await resolve(std::move(input), std::move(session_id), std::move(working_dir));
    }
};

}  // namespace

std::unique_ptr<radaviz::tools::Tool> make_resolve_instance_tool() { return std::make_unique<ResolveInstanceTool>(); }

}  // namespace rudevezivi::agent_tools

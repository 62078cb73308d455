#include "agent_tools/common.hpp"
#include "agent_tools/publish_schema.hpp"
#include "agent_tools/publish_tool.hpp"
#include "agent_tools/tools.hpp"

#include "platform_ops/platform_ops.hpp"
#include "publish/media_checks.hpp"
#include "publish/payload.hpp"
#include "publish/session_registry.hpp"
#include "services/session_constraints.hpp"
#include "services/settings_store.hpp"
#include "services/vorizevovid/instance_resolver.hpp"
#include "services/vorizevovid/managed_account_guard.hpp"
#include "task_database/platform.hpp"
#include "util/log_target.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>

namespace rudevezivi::publish_to_platform {

namespace {
namespace fs = std::filesystem;
using services::session_constraints::process_msg;

// Byte offsets of each code point's start, plus the end.
std::vector<std::size_t> code_point_starts(const std::string& text) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
            starts.push_back(i);
    starts.push_back(text.size());
    return starts;
}
}  // namespace

util::Json compact_json_value(const util::Json& value, std::size_t limit) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        const auto starts = code_point_starts(text);
        const std::size_t count = starts.size() - 1;
        if (count <= limit)
            return value;
        const auto head = text.substr(0, starts[std::min<std::size_t>(120, count)]);
        const auto tail = text.substr(starts[count - std::min<std::size_t>(80, count)]);
        return fmt::format("{}\xE2\x80\xA6[truncated {} chars]\xE2\x80\xA6{}", head, count, tail);
    }
    if (value.is_array()) {
        util::Json out = util::Json::array();
        for (const auto& element : value)
            out.push_back(compact_json_value(element, limit));
        return out;
    }
    if (value.is_object()) {
        util::Json out = util::Json::object();
        for (const auto& [key, element] : value.items())
            out[key] = compact_json_value(element, limit);
        return out;
    }
    return value;
}

std::optional<std::string> summarize_publish_targets(std::string_view input_json) {
    auto parsed = util::Json::parse(input_json, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    auto targets = parsed.find("targets");
    if (targets == parsed.end() || !targets->is_array())
        return std::nullopt;
    std::vector<std::string> labels;
    for (const auto& target : *targets)
        if (target.is_object() && target.contains("platform") && target["platform"].is_string())
            labels.push_back(platform_label(target["platform"].get<std::string>()));
    if (labels.empty())
        return std::nullopt;
    const bool english = services::session_constraints::is_english_now();
    const auto joined = fmt::format("{}", fmt::join(labels, english ? ", " : "\xE3\x80\x81"));
    return process_msg(fmt::format("发布到 {}（{} 个平台）", joined, labels.size()),
                       fmt::format("Publish to {} ({} platforms)", joined, labels.size()));
}

std::vector<fs::path> publish_media_roots(const fs::path& workspace) {
    std::vector<fs::path> roots;
    auto add = [&](const fs::path& path) {
        std::error_code error;
        auto real = fs::canonical(path, error);
        if (!error)
            roots.push_back(std::move(real));
    };
    add(workspace);
    if (auto settings = services::settings_store::load_settings()) {
        add(settings->media.get_media_cache_dir());
        add(settings->media.get_animation_output_root(workspace));
    }
    return roots;
}

std::optional<fs::path> confined_media_file(const std::string& path, const fs::path& workspace,
                                            const std::vector<fs::path>& roots, std::string* refusal) {
    auto refuse = [&](std::string zh, std::string en) -> std::optional<fs::path> {
        if (refusal)
            *refusal = process_msg(std::move(zh), std::move(en));
        return std::nullopt;
    };
    fs::path given(path);
    if (given.is_relative())
        given = workspace / given;
    std::error_code error;
    const auto real = fs::canonical(given, error);
    if (error)
        return refuse(fmt::format("找不到媒体文件 {}：{}", path, error.message()),
                      fmt::format("Media file not found {}: {}", path, error.message()));
    bool inside = false;
    for (const auto& root : roots) {
        auto rel = real.lexically_relative(root);
        if (!rel.empty() && *rel.begin() != ".." && !rel.is_absolute()) {
            inside = true;
            break;
        }
    }
    if (!inside)
        return refuse(fmt::format("只能发布工作区或素材文件夹内的文件: {}", path),
                      fmt::format("Only files inside the workspace or the media folders can be published: {}", path));
    if (!fs::is_regular_file(real, error))
        return refuse(fmt::format("不是普通文件：{}", path), fmt::format("Not a regular file: {}", path));
    if (sniff_media_type(real).empty())
        return refuse(fmt::format("文件内容不是图片或视频：{}", path),
                      fmt::format("The file's content is not an image or a video: {}", path));
    return real;
}

}  // namespace rudevezivi::publish_to_platform

namespace rudevezivi::agent_tools {

namespace {

namespace fs = std::filesystem;
namespace pub = publish_to_platform;
namespace resolver = services::vorizevovid::instance_resolver;
namespace guard = services::vorizevovid::managed_account_guard;
using platform_ops::PublishKind;
using radaviz::tools::PermissionLevel;
using radaviz::tools::ToolContext;
using services::session_constraints::process_msg;
using services::vorizevovid::VorizEvovidClient;
using task_database::PostSyncPlatform;

constexpr util::LogTarget module_log("rudevezivi::publish_to_platform");

constexpr std::string_view kDescription =
    "Publish content to X, Xiaohongshu, Instagram, Douyin, TikTok, Facebook, or WeChat Channels "
    "(\xE8\xA7\x86\xE9\xA2\x91\xE5\x8F\xB7). Targets are required. Each target must specify platform and account_id. "
    "The tool resolves the current VorizEvovid instance_id automatically and always returns per-target results for "
    "both success and failure. Content length limits: X text <= 280 characters; Xiaohongshu title <= 20 characters, "
    "desc can be longer; Instagram caption can be longer; Douyin/TikTok title/desc are validated by the platform; "
    "Facebook caption can be longer. Video cover: when the user provides a cover image path (coverPath), set it as "
    "cover_path in xhs_payload, douyin_payload, tiktok_payload, ig_payload and sph_payload (video publishes only; for "
    "Instagram the tool uploads it as the video thumbnail); X has no custom cover support, and Facebook personal web "
    "does not support cover upload, so ignore coverPath for those two. WeChat Channels: use sph_payload \xE2\x80\x94 "
    "provide image_paths for a photo post or video_path for a video (exactly one of the two); the whole file is sent as "
    "base64 in a single message, so the raw file must be under about 45MB (our transport limit, not the platform's). "
    "WeChat Channels has no location and no original-declaration fields. When publishing to multiple platforms, call "
    "the tool once per platform (a single-item targets array) and write a one-line progress note between calls, "
    "finishing with a summary of each platform's success or failure \xE2\x80\x94 this lets the user follow "
    "per-platform progress live.";

std::string debug_form(const std::optional<std::string>& value) {
    return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}

Json opt(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

PublishKind publish_kind(PostSyncPlatform platform, const pub::PublishInput& input) {
    switch (platform) {
        case PostSyncPlatform::Twitter:
            if (input.x_payload)
                for (const auto& path : input.x_payload->media_paths)
                    if (pub::is_video_file(path))
                        return PublishKind::Video;
            return PublishKind::Image;
        case PostSyncPlatform::Xhs:
            return input.xhs_payload && (input.xhs_payload->video || input.xhs_payload->file_path) ? PublishKind::Video
                                                                                                   : PublishKind::Image;
        case PostSyncPlatform::Ig:
            return input.ig_payload && (input.ig_payload->video_bytes || input.ig_payload->video_path)
                       ? PublishKind::Video
                       : PublishKind::Image;
        case PostSyncPlatform::Douyin:
            return input.douyin_payload && (input.douyin_payload->video || input.douyin_payload->file_path)
                       ? PublishKind::Video
                       : PublishKind::Image;
        case PostSyncPlatform::Tiktok:
            return input.tiktok_payload && (input.tiktok_payload->video || input.tiktok_payload->file_path)
                       ? PublishKind::Video
                       : PublishKind::Image;
        case PostSyncPlatform::Facebook:
            return input.fb_payload && (input.fb_payload->video || input.fb_payload->file_path) ? PublishKind::Video
                                                                                                : PublishKind::Image;
        case PostSyncPlatform::WechatChannels:
            if (input.sph_payload && input.sph_payload->image_paths)
                for (const auto& path : *input.sph_payload->image_paths)
                    if (!path.empty())
                        return PublishKind::Image;
            return PublishKind::Video;
    }
    return PublishKind::Image;
}

// Replaces every local file path of the platform's payload by its confined real location; the
// first refusal otherwise.
util::Result<void> confine_paths(PostSyncPlatform platform, pub::PublishInput& input, const fs::path& workspace,
                                 const std::vector<fs::path>& roots) {
    std::optional<std::string> refusal;
    auto one = [&](std::string& path) {
        if (refusal || path.empty())
            return;
        std::string why;
        if (auto real = pub::confined_media_file(path, workspace, roots, &why))
            path = real->string();
        else
            refusal = std::move(why);
    };
    auto maybe = [&](std::optional<std::string>& path) {
        if (path)
            one(*path);
    };
    auto list = [&](auto& paths) {
        for (auto& path : paths)
            one(path);
    };
    auto maybe_list = [&](std::optional<std::vector<std::string>>& paths) {
        if (paths)
            list(*paths);
    };
    switch (platform) {
        case PostSyncPlatform::Twitter:
            if (input.x_payload)
                list(input.x_payload->media_paths);
            break;
        case PostSyncPlatform::Xhs:
            if (auto& p = input.xhs_payload) {
                maybe_list(p->image_paths);
                maybe(p->file_path);
                maybe(p->cover_path);
            }
            break;
        case PostSyncPlatform::Ig:
            if (auto& p = input.ig_payload) {
                maybe(p->image_path);
                maybe_list(p->image_paths);
                maybe(p->video_path);
                maybe(p->cover_path);
            }
            break;
        case PostSyncPlatform::Douyin:
            if (auto& p = input.douyin_payload) {
                maybe_list(p->image_paths);
                maybe(p->file_path);
                maybe(p->cover_path);
            }
            break;
        case PostSyncPlatform::Tiktok:
            if (auto& p = input.tiktok_payload) {
                maybe_list(p->image_paths);
                maybe(p->file_path);
                maybe(p->cover_path);
            }
            break;
        case PostSyncPlatform::Facebook:
            if (auto& p = input.fb_payload) {
                maybe_list(p->image_paths);
                maybe(p->file_path);
            }
            break;
        case PostSyncPlatform::WechatChannels:
            if (auto& p = input.sph_payload) {
                maybe(p->video_path);
                maybe_list(p->image_paths);
                maybe(p->cover_path);
            }
            break;
    }
    if (refusal)
        return util::fail(std::move(*refusal));
    return {};
}

struct Call {
    Json input;
    std::string session_id;
    fs::path working_dir;
};

boost::asio::awaitable<ToolResult> publish(Call call) {
    const std::string session_id = call.session_id;
    auto progress = [&](const std::string& text) { session_progress_registry::report_session_progress(session_id, text); };
    auto parsed = pub::read_publish_input(util::Json(call.input));
    if (!parsed)
        co_return ToolResult::error(process_msg(fmt::format("解析参数失败：{}", parsed.error()),
                                                fmt::format("Failed to parse the arguments: {}", parsed.error())));
    auto& input = *parsed;
    if (input.targets.empty())
        co_return ToolResult::error(process_msg("targets 不能为空——请明确指定发布目标",
                                                "targets must not be empty \xE2\x80\x94 specify the publish targets "
                                                "explicitly"));
    if (input.targets.size() > 1)
        co_return ToolResult::error(process_msg(
            fmt::format("每次调用只能发布到一个平台（targets 只能有 1 项，当前 {} 项）。请拆分后逐个平台调用。", input.targets.size()),
            fmt::format("Each call publishes to exactly one platform (targets must contain 1 item; got {}). Split the "
                        "request and call once per platform.",
                        input.targets.size())));
    const auto& first = input.targets.front();
    if (!first.account_id || is_blank(*first.account_id))
        co_return ToolResult::error(
            process_msg("targets[0] 缺少 account_id", "targets[0] is missing account_id"));
    if (!task_database::platform_from_short_code(first.platform))
        co_return ToolResult::error(process_msg(fmt::format("targets[0].platform 不受支持：{}", first.platform),
                                                fmt::format("targets[0].platform is unsupported: {}", first.platform)));
    if (input.x_payload) {
        const auto count = code_points(input.x_payload->text);
        if (count > 280)
            co_return ToolResult::error(process_msg(
                fmt::format("X 帖子过长：当前 {} 字，X 上限 280 字。请缩短后重试。", count),
                fmt::format("X post is too long: {} characters now, Twitter/X allows 280. Shorten it and retry.", count)));
    }
    if (input.xhs_payload) {
        const auto count = code_points(input.xhs_payload->title);
        if (count > 20)
            co_return ToolResult::error(process_msg(
                fmt::format("小红书标题过长：当前 {} 字，上限 20 字。请缩短后重试。", count),
                fmt::format("Xiaohongshu title is too long: {} characters now, the limit is 20. Shorten it and retry.",
                            count)));
    }
    std::vector<std::string> platforms;
    for (const auto& target : input.targets)
        platforms.push_back(target.platform);
    module_log.info("[PublishToPlatform] Starting publish, targets={}", fmt::join(platforms, ","));
    auto timeout = bridge_timeout(true);
    if (!timeout)
        co_return ToolResult::error(
            process_msg(fmt::format("读取 VorizEvovid 配置失败：{}", timeout.error()),
                        fmt::format("Failed to read the VorizEvovid configuration: {}", timeout.error())));
    const VorizEvovidClient client(*timeout);
    Json requested = call.input.is_object() && call.input.contains("targets") ? call.input["targets"] : Json::array();
    Json resolved_list = Json::array();
    Json results = Json::array();
    const bool english = services::session_constraints::is_english_now();
    progress(process_msg(fmt::format("正在发布到 {} 个平台：{}", platforms.size(), fmt::join(platforms, "\xE3\x80\x81")),
                         fmt::format("Publishing to {} platform(s): {}", platforms.size(),
                                     fmt::join(platforms, english ? ", " : "\xE3\x80\x81"))));
    for (const auto& target : input.targets) {
        const auto label = pub::platform_label(target.platform);
        progress(process_msg(fmt::format("正在解析 {} 的账号实例…", label),
                             fmt::format("Resolving the account instance for {}\xE2\x80\xA6", label)));
        auto resolved = co_await resolver::resolve_target(client, target.platform, target.account_id, target.instance_id);
        if (!resolved) {
            module_log.error("[PublishToPlatform] Failed to resolve target: platform={} instance_id={} account_id={} "
                             "error={}",
                             target.platform, debug_form(target.instance_id), debug_form(target.account_id),
                             resolved.error());
            progress(process_msg(fmt::format("✗ 解析 {} 失败：{}", label, resolved.error()),
                                 fmt::format("\xE2\x9C\x97 failed to resolve {}: {}", label, resolved.error())));
            results.push_back(Json{{"platform", target.platform},
                                   {"instanceId", opt(target.instance_id)},
                                   {"accountId", opt(target.account_id)},
                                   {"status", "failed"},
                                   {"error", resolved.error()},
                                   {"output", nullptr}});
            continue;
        }
        module_log.info("[PublishToPlatform] Resolved target: platform={} instance_id={} account_id={} label={}",
                        resolved->platform, resolved->instance_id, debug_form(resolved->account_id),
                        debug_form(resolved->account_label));
        const auto resolved_label = pub::platform_label(resolved->platform);
        const std::string guard_account = resolved->account_id ? *resolved->account_id : target.account_id.value_or("");
        if (auto managed = guard::ensure_managed_account(call.working_dir, resolved->platform, guard_account); !managed) {
            module_log.error("[PublishToPlatform] Managed account check failed: platform={} account_id={} error={}",
                             resolved->platform, guard_account, managed.error());
            progress(process_msg(fmt::format("✗ {} 账号未授权：{}", resolved_label, managed.error()),
                                 fmt::format("\xE2\x9C\x97 {} account not authorized: {}", resolved_label,
                                             managed.error())));
            results.push_back(Json{{"platform", resolved->platform},
                                   {"instanceId", resolved->instance_id},
                                   {"accountId", opt(resolved->account_id)},
                                   {"status", "failed"},
                                   {"error", managed.error()},
                                   {"output", nullptr}});
            continue;
        }
        resolved_list.push_back(Json{{"platform", resolved->platform},
                                     {"instanceId", resolved->instance_id},
                                     {"accountId", opt(resolved->account_id)},
                                     {"accountLabel", opt(resolved->account_label)}});
        progress(process_msg(fmt::format("正在发布到 {}（含媒体上传）…", resolved_label),
                             fmt::format("Publishing to {} (media upload included)\xE2\x80\xA6", resolved_label)));
        const auto started = std::chrono::steady_clock::now();
        util::Result<platform_ops::PublishOutcome> outcome = util::fail(std::string());
        if (auto platform = task_database::platform_from_short_code(resolved->platform); !platform) {
            outcome = util::fail(process_msg(fmt::format("不支持的平台：{}", resolved->platform),
                                             fmt::format("Unsupported platform: {}", resolved->platform)));
        } else {
            const auto roots = pub::publish_media_roots(call.working_dir);
            if (auto confined = confine_paths(*platform, input, call.working_dir, roots); !confined) {
                outcome = util::fail(confined.error());
            } else {
                platform_ops::PublishRequest request{
                    .payload = platform_ops::payload_ref(input, *platform),
                    .instance_id = resolved->instance_id,
                    .session_id = session_id,
                    .account_id = resolved->account_id,
                    .timeout_ms = *timeout,
                    .kind = publish_kind(*platform, input),
                    .idempotency_key = std::nullopt,
                    .media_roots = roots,
                };
                const auto& ops = platform_ops::platform_ops_for(*platform);
                outcome = co_await ops.publish(client, request);
            }
        }
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (!outcome) {
            module_log.error("[PublishToPlatform] Publish failed: platform={} instance_id={} elapsed={:.1f}s error={}",
                             resolved->platform, resolved->instance_id, elapsed, outcome.error());
            progress(process_msg(fmt::format("✗ {} 发布失败：{}", resolved_label, outcome.error()),
                                 fmt::format("\xE2\x9C\x97 {} publish failed: {}", resolved_label, outcome.error())));
            results.push_back(Json{{"platform", resolved->platform},
                                   {"instanceId", resolved->instance_id},
                                   {"accountId", opt(resolved->account_id)},
                                   {"status", "failed"},
                                   {"error", outcome.error()},
                                   {"output", nullptr}});
            continue;
        }
        module_log.info("[PublishToPlatform] Publish succeeded: platform={} instance_id={} elapsed={:.1f}s output={}",
                        resolved->platform, resolved->instance_id, elapsed, compact(Json(outcome->output)));
        progress(process_msg(fmt::format("✓ {} 发布成功（{:.1f}秒）", resolved_label, elapsed),
                             fmt::format("\xE2\x9C\x93 {} published successfully ({:.1f}s)", resolved_label, elapsed)));
        results.push_back(Json{{"platform", resolved->platform},
                               {"instanceId", resolved->instance_id},
                               {"accountId", opt(resolved->account_id)},
                               {"status", "success"},
                               {"error", nullptr},
                               {"output", Json(pub::compact_json_value(outcome->output, 4000))}});
    }
    std::size_t success = 0;
    for (const auto& item : results)
        if (item["status"] == "success")
            ++success;
    const std::size_t failed = results.size() > success ? results.size() - success : 0;
    progress(process_msg(fmt::format("发布完成：成功 {} / 失败 {}", success, failed),
                         fmt::format("Publish finished: {} succeeded / {} failed", success, failed)));
    module_log.info("[PublishToPlatform] Done: total={} success={} failed={}", input.targets.size(), success, failed);
    Json report{{"requestedTargets", std::move(requested)},
                {"resolvedTargets", std::move(resolved_list)},
                {"results", std::move(results)},
                {"summary", {{"total", input.targets.size()}, {"success", success}, {"failed", failed}}}};
    co_return ToolResult::success(pretty(report));
}

class PublishToPlatformTool final : public radaviz::tools::Tool {
public:
    std::string_view name() const override { return "PublishToPlatform"; }
    std::string_view description() const override { return kDescription; }
    PermissionLevel permission_level() const override { return PermissionLevel::Execute; }
    bool self_gates() const override { return false; }
    Json input_schema() const override { return publish_input_schema(); }
    boost::asio::awaitable<ToolResult> execute(Json input, const ToolContext& context) const override {
        Call call{std::move(input), context.session_id, context.working_dir};
        co_return co_await publish(std::move(call));
    }
};

}  // namespace

std::unique_ptr<radaviz::tools::Tool> make_publish_to_platform_tool() {
    return std::make_unique<PublishToPlatformTool>();
}

}  // namespace rudevezivi::agent_tools

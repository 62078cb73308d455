#include "comment_reply/comment_reply.hpp"

#include "chat/host.hpp"
#include "chat/session_policy.hpp"
#include "chat/session_text.hpp"
#include "platform_ops/platform_ops.hpp"
#include "radaviz/core/permission_handler.hpp"
#include "radaviz/query/query.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"
#include "runtime/unbounded_channel.hpp"
#include "services/ai_config.hpp"
#include "services/logging.hpp"
#include "services/session_constraints.hpp"
#include "services/settings_store.hpp"
#include "task_database/task_database.hpp"
#include "unified_timer/account_state_bridge.hpp"
#include "util/ids.hpp"
#include "util/log_target.hpp"
#include "util/time.hpp"

#include <fmt/format.h>

namespace rudevezivi::comment_reply {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using post_sync::store::PendingCommentWithPost;
using radaviz::query::QueryEvent;
using radaviz::query::QueryOutcome;
using services::session_constraints::process_msg;
using task_database::TaskDatabase;
using util::Json;

constexpr util::LogTarget reply_log("rudevezivi::unified_timer::comment_reply_executor");
constexpr util::LogTarget ai_target("rudevezivi::task_ai_executor");

bool english() {
    return services::session_constraints::is_english_locale(services::session_constraints::resolve_system_language());
}

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos)
        return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1));
}

double elapsed(util::TimePoint started, util::TimePoint finished) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(finished - started).count()) /
           1000.0;
}

constexpr std::string_view kDefaultStrategyEn =
    "Default strategy: reply to comments politely and naturally; briefly answer product-related questions; keep casual "
    "interactions short.";
constexpr std::string_view kDefaultStrategyZh = "默认策略：礼貌自然地回复评论；简要回答与产品相关的问题；日常互动保持简短。";

constexpr std::string_view kTemplateEn = R"(You are a social media comment auto-reply assistant.

【Reply Requirements】
{{REQUIREMENT}}

【Product Knowledge Base Rules】
Current working directory (absolute path): `{{WORKSPACE_ABS}}`
The product knowledge file is at `.rudevezivi/product.md` (relative to working directory), absolute path: `{{WORKSPACE_ABS}}/.rudevezivi/product.md`.
- When a comment involves product features, pricing, usage, partnerships, or other **product-related questions**, you must first read the file with FileReadTool. Prefer the relative path `.rudevezivi/product.md`; if that fails, retry with the absolute path above.
- If product.md has content and can answer the question → reply based on the document. Do not fabricate features or prices not in the document.
- If product.md is empty, missing, or the question is beyond the document's scope → reply naturally, expressing that you'll forward the question to the dev team for a later response. Be natural and specific — avoid templated, repetitive phrasing.
- Non-product-related comments (small talk, @mentions, emojis, etc.) should be handled per the reply requirements — no need to read product.md.

【Notes】
- Replies should be natural and specific, avoid templated phrasing
- Handle potential leads per the prompt requirements
- Process 1 comment at a time, generating replies one by one
- Vary reply style: never start 3 consecutive replies with the same opening phrase (e.g., all starting with "Thanks", all with "Hi")
- No fixed signatures or sign-offs (e.g., "— The Team", "by xxx")
- Vary sentence length: alternate short and long sentences, avoid uniform length
- Occasionally use casual fillers ("haha", "well", "actually"), but not in every reply
- Do not include emojis in every reply; most replies should be plain text

【Reply Length】
- Keep replies short: usually 1–3 sentences, and at most 500 Chinese characters or 250 English words (for other languages, the same information budget).
- If your answer would exceed the limit above, compress it to fit before outputting — never output an overlong reply.
- If one sentence is enough, use one. No long essays, no bullet lists, no restating the original post, and no explaining your reasoning inside the reply.
- When a product question needs more detail, answer concisely and point the person to the docs or a DM instead of expanding everything in the reply.
- This rule overrides 【Reply Requirements】 above: even if those ask for a longer reply, never exceed these limits.

【Reply Language】
- Always reply in the commenter's language: a Chinese comment gets a Chinese reply, an English comment gets an English reply, a Japanese comment gets a Japanese reply, and likewise for any other language.
- Do not choose the reply language from the system or UI language; it depends only on the comment itself.
- For comments mixing several languages, reply in the dominant one.
- Keep product names, proper nouns, links and @usernames as-is; do not translate them.
- If a comment contains only emojis or symbols and its language cannot be determined, treat it as needing no reply.
)";

constexpr std::string_view kTemplateZh = R"(你是社交媒体评论自动回复助手。

【回复要求】
{{REQUIREMENT}}

【产品知识库规则】
当前工作目录（绝对路径）：`{{WORKSPACE_ABS}}`
产品知识文件位于 `.rudevezivi/product.md`（相对工作目录），绝对路径：`{{WORKSPACE_ABS}}/.rudevezivi/product.md`。
- 评论涉及产品功能、价格、用法、合作等**产品相关问题**时，必须先用 FileReadTool 读取该文件。优先使用相对路径 `.rudevezivi/product.md`；失败时改用上面的绝对路径。
- product.md 有内容且能回答问题 → 依据文档回复，不得编造文档中没有的功能或价格。
- product.md 为空、不存在，或问题超出文档范围 → 自然地回复，表示会把问题转给开发团队稍后答复。要自然具体，避免模板化、重复的说法。
- 与产品无关的评论（闲聊、@提及、表情等）按回复要求处理，无需读取 product.md。

【注意事项】
- 回复要自然具体，避免模板化用语
- 按提示要求处理潜在客户
- 每次处理 1 条评论，逐条生成回复
- 变换回复风格：不要连续 3 条回复用同样的开头（例如都以“谢谢”或“你好”开头）
- 不要固定署名或落款（例如“——团队”、“by xxx”）
- 句子长短交替，避免长度一致
- 偶尔使用口语化的语气词（“哈哈”、“嗯”、“其实”），但不要每条都用
- 不要每条回复都带表情，大多数回复应为纯文本

【回复长度】
- 回复保持简短：通常 1–3 句，最多 500 个汉字或 250 个英文单词（其他语言信息量相当）。
- 如果答案会超出上述限制，输出前先压缩——绝不输出过长的回复。
- 一句话够用就只用一句。不写长文、不用列表、不复述原帖，也不要在回复里解释你的推理。
- 产品问题需要更多细节时，简要回答并引导对方查看文档或私信，不要在回复里展开全部内容。
- 本规则优先于上面的【回复要求】：即使那里要求更长的回复，也绝不超出这些限制。

【回复语言】
- 始终使用评论者的语言回复：中文评论用中文回复，英文评论用英文回复，日文评论用日文回复，其他语言同理。
- 不要根据系统或界面语言选择回复语言，只看评论本身。
- 多种语言混合的评论，用占主导的语言回复。
- 产品名、专有名词、链接和 @用户名保持原样，不要翻译。
- 如果评论只有表情或符号、无法判断语言，视为无需回复。
)";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::size_t chars(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text)
        count += (c & 0xC0) != 0x80;
    return count;
}

// The WeChat Channels root comment a reply threads under.
util::Result<std::string> sph_root(const PendingCommentWithPost& comment) {
    if (!comment.raw_data)
        return comment.platform_comment_id;
    auto json = Json::parse(*comment.raw_data, nullptr, false);
    if (json.is_discarded())
        return util::fail(process_msg(
            fmt::format("无法解析视频号评论 {} 的 raw_data，rootCommentId 未知", comment.platform_comment_id),
            fmt::format("Failed to parse raw_data for WeChat Channels comment {}, so rootCommentId is unknown: invalid "
                        "JSON",
                        comment.platform_comment_id)));
    if (!json.is_object() || !json.contains("parent_comment_id") || json["parent_comment_id"].is_null())
        return comment.platform_comment_id;
    const auto& parent = json["parent_comment_id"];
    if (!parent.is_string())
        return util::fail(process_msg(
            fmt::format("视频号评论 {} 的 parent_comment_id 类型无效（{}），rootCommentId 未知", comment.platform_comment_id,
                        parent.dump()),
            fmt::format("parent_comment_id of WeChat Channels comment {} has an invalid type ({}), so rootCommentId is "
                        "unknown",
                        comment.platform_comment_id, parent.dump())));
    auto text = parent.get<std::string>();
    if (trim(text).empty())
        return comment.platform_comment_id;
    return text;
}

struct RunningGuard {
    std::atomic<bool>& flag;
    ~RunningGuard() { flag.store(false); }
};

}  // namespace

std::string platform_label(const std::optional<PostSyncPlatform>& platform, bool en) {
    if (!platform)
        return en ? "unknown" : "未知";
    switch (*platform) {
        case PostSyncPlatform::Twitter: return "x";
        case PostSyncPlatform::Xhs: return "xhs";
        case PostSyncPlatform::Ig: return "ig";
        case PostSyncPlatform::Douyin: return "douyin";
        case PostSyncPlatform::Tiktok: return "tiktok";
        case PostSyncPlatform::Facebook: return "facebook";
        case PostSyncPlatform::WechatChannels: return "wechat_channels";
    }
    return en ? "unknown" : "未知";
}

std::string user_prompt(bool en, std::string_view instance_id, std::string_view platform, std::string_view post,
                        std::string_view commenter, std::string_view comment) {
    if (en)
        return fmt::format(
            "Please generate a reply to a comment on instance `{}`.\n\n[Platform] {}\n[Post content] {}\n[Commenter] "
            "{}\n[Comment] {}\n\n[Your task]\nBased on the post content and the comment, generate a reply text "
            "according to the reply requirements.\nIf you need to reference product documentation, use FileReadTool to "
            "read product.md.\n\n[Output requirements]\nOutput the reply text directly, without any preamble, code "
            "blocks, or JSON.\nIf you determine the comment does not need a reply (pure emoji/no substance, obvious "
            "spam, aggressive language, author self-comment, test comment), output only: [SKIP]\nComments involving "
            "product features, plugins, technical discussions, account applications, or usage inquiries must be "
            "replied to, even if they @mention others — do NOT output [SKIP].",
            instance_id, platform, post, commenter, comment);
    return fmt::format(
        "请为实例 `{}` 上的一条评论生成回复。\n\n[平台] {}\n[帖子内容] {}\n[评论者] {}\n[评论] {}\n\n[你的任务]\n"
        "根据帖子内容和评论，按回复要求生成回复文本。\n如需参考产品文档，请用 FileReadTool 读取 product.md。\n\n"
        "[输出要求]\n直接输出回复文本，不要任何前言、代码块或 JSON。\n如果判断该评论无需回复（纯表情/无实质内容、"
        "明显垃圾信息、攻击性言论、作者自评、测试评论），只输出：[SKIP]\n涉及产品功能、插件、技术讨论、账号申请或"
        "使用咨询的评论必须回复，即使其中 @ 了他人——不要输出 [SKIP]。",
        instance_id, platform, post, commenter, comment);
}

util::Result<std::string> CommentReplyExecutor::build_system_prompt(const std::optional<std::string>& requirement) const {
    auto constraints = chat::build_session_constraints(env_.workspace.string());
    if (!constraints)
        return util::fail(constraints.error());
    auto constraints_text = std::move(*constraints).into_system_prompt();
    auto safety = chat::load_safety_policy_with_source().text;
    const bool en = english();
    std::string strategy = requirement && !trim(*requirement).empty()
                               ? *requirement
                               : std::string(en ? kDefaultStrategyEn : kDefaultStrategyZh);
    std::string reply(en ? kTemplateEn : kTemplateZh);
    replace_all(reply, "{{REQUIREMENT}}", strategy);
    replace_all(reply, "{{WORKSPACE_ABS}}", env_.workspace.string());
    auto prompt = fmt::format("{}\n\n{}\n\n{}", constraints_text, safety, reply);
    reply_log.info("[CommentReply] build_system_prompt: lang_dir={} strategy_chars={} total_chars={}",
                   en ? "en" : "zh", chars(reply), chars(prompt));
    return prompt;
}

asio::awaitable<util::Result<std::optional<std::string>>> post_reply(const VorizEvovidClient& client,
                                                                    PostSyncPlatform platform,
                                                                    const std::string& target_instance,
                                                                    const PendingCommentWithPost& comment,
                                                                    const std::string& text) {
    platform_ops::CommentRequest request;
    request.instance_id = target_instance;
    request.post_id = comment.post_id;
    request.comment_id = comment.platform_comment_id;
    request.text = text;
    if (platform == PostSyncPlatform::WechatChannels) {
        auto root = sph_root(comment);
        if (!root)
            co_return util::fail(root.error());
        reply_log.info("[CommentReplyExecutor/SPH] rootCommentId resolved: comment_id={} root={}",
                       comment.platform_comment_id, *root);
        request.root_comment_id = *root;
    }
    auto posting = platform_ops::platform_ops_for(platform).comment_on_post(client, request);
    auto posted = co_await std::move(posting);
    co_return posted;
}

asio::awaitable<util::Result<std::string>> CommentReplyExecutor::run_session(std::string instance_id,
                                                                            std::string system_prompt,
                                                                            std::string prompt, std::int64_t pending) {
    std::shared_ptr<CommentReplySession> session;
    {
        std::lock_guard lock(sessions_mutex_);
        auto& slot = sessions_[instance_id];
        if (!slot || slot->processed_count >= kRotateAfter)
            slot = std::make_shared<CommentReplySession>();
        session = slot;
    }
    auto provider = services::ai_config::resolve_active_provider();
    if (!provider)
        co_return util::fail(process_msg("无法读取 AI 服务设置", "AI provider settings cannot be read"));
    radaviz::query::QueryConfig query;
    query.max_turns = 80;
    query.custom_system_prompt = std::move(system_prompt);
    query.permission_mode = radaviz::core::PermissionMode::BypassPermissions;
    query.effort = radaviz::core::EffortLevel::Low;
    query.auto_compact = true;
    auto tools = reply_agent_tools(env_.workspace);
    radaviz::tools::ToolContext context;
    std::error_code error;
    context.working_dir = fs::canonical(env_.workspace, error);
    if (error)
        context.working_dir = env_.workspace;
    const auto run_id = util::uuid_v4();
    context.session_id = run_id;
    context.permission_mode = radaviz::core::PermissionMode::BypassPermissions;
    context.permission_handler =
        std::make_shared<radaviz::core::AutoPermissionHandler>(radaviz::core::PermissionMode::BypassPermissions);
    auto route = chat::configure_engine_route(*provider, provider->model, run_id, context, query);
    if (!route)
        co_return util::fail(route.error());
    context.non_interactive = true;
    runtime::CancellationToken cancel;
    context.cancel_token = cancel;
    query.working_directory = context.working_dir.string();
    query.workspace_roots = {context.working_dir.string()};

    auto messages = session->messages;
    messages.push_back(radaviz::core::Message::user_text(prompt));
    auto events = runtime::make_unbounded_channel<QueryEvent>();
    auto listener = [events, workspace = env_.workspace.string()]() mutable -> asio::awaitable<void> {
        for (;;) {
            auto next = co_await events.receive();
            if (!next)
                co_return;
            if (const auto* retry = next->as<QueryEvent::UpstreamRetry>()) {
                ai_target.warn("[CommentReplyAI] upstream retry: attempt={}/{}, delay_ms={}, reason={}", retry->attempt,
                               retry->max_retries, retry->delay_ms, retry->reason);
                (void)services::logging::write_workspace_log(
                    services::logging::WorkspaceLogKind::Ai, workspace, services::logging::WorkspaceLogLevel::Info,
                    "ai.retry", "Comment reply AI request retrying after transient upstream failure",
                    fmt::format("attempt={}/{} delay_ms={} reason={}", retry->attempt, retry->max_retries,
                                retry->delay_ms, retry->reason));
            }
        }
    };
    if (auto spawned = runtime::global().spawn("comment reply retry listener", std::move(listener)); !spawned)
        reply_log.warn("[CommentReplyExecutor] retry listener not started: {}", spawned.error());
    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    runtime::CancellationToken watchdog_stop;
    auto watchdog = [timed_out, cancel, watchdog_stop, limit = session_timeout]() -> asio::awaitable<void> {
        auto waited = runtime::sleep_for(limit, watchdog_stop);
        if (auto slept = co_await std::move(waited); !slept)
            co_return;
        timed_out->store(true);
        cancel.cancel();
    };
    if (auto spawned = runtime::global().spawn("comment reply time-out", std::move(watchdog)); !spawned)
        reply_log.warn("[CommentReplyExecutor] time-out watcher not started: {}", spawned.error());
    auto looping = radaviz::query::run_query_loop(*route->client, messages, tools, context, query, route->cost, events,
                                                  cancel);
    QueryOutcome outcome = co_await std::move(looping);
    watchdog_stop.cancel();
    events.close();
    const double cost = route->cost->total_cost_usd();
    // The run's history becomes the instance's conversation, after a failed run too; a reply
    // withheld for holding a secret is left out, so later runs never send it along.
    auto keep = [&](const std::string& final_text) {
        if (!final_text.empty() && secret_in_reply(final_text, collect_known_secrets(env_.workspace))) {
            reply_log.warn("[CommentReplyExecutor] instance={} run dropped from the conversation: its reply holds a "
                           "secret",
                           instance_id);
        } else {
            session->messages = std::move(messages);
        }
        session->processed_count += static_cast<std::uint64_t>(std::max<std::int64_t>(pending, 0));
    };
    std::optional<radaviz::core::UsageInfo> usage;
    std::string text;
    if (const auto* end = outcome.as<QueryOutcome::EndTurn>()) {
        text = chat::collect_final_text_from_message(end->message);
        usage = end->usage;
        ai_target.info("[CommentReplyAI] EndTurn: output_chars={} cost_usd={:.4f}", chars(text), cost);
    } else if (const auto* max = outcome.as<QueryOutcome::MaxTokens>()) {
        text = chat::collect_final_text_from_message(max->partial_message);
        usage = max->usage;
        ai_target.warn("[CommentReplyAI] MaxTokens: partial_chars={} cost_usd={:.4f}", chars(text), cost);
    } else if (outcome.is<QueryOutcome::Cancelled>() || timed_out->load()) {
        ai_target.warn("[CommentReplyAI] query cancelled");
        keep({});
        co_return util::fail(std::string(timed_out->load() ? "AI session timed out" : "AI session cancelled"));
    } else if (const auto* failed = outcome.as<QueryOutcome::Error>()) {
        ai_target.error("[CommentReplyAI] query error: {}", failed->error.to_string());
        keep({});
        co_return util::fail(fmt::format("AI session error: {}", failed->error.to_string()));
    } else {
        const auto* budget = outcome.as<QueryOutcome::BudgetExceeded>();
        ai_target.warn("[CommentReplyAI] budget exceeded: cost={:.4f} limit={:.4f}", budget ? budget->cost_usd : cost,
                       budget ? budget->limit_usd : 0.0);
        keep({});
        co_return util::fail(std::string("AI session budget exceeded"));
    }
    keep(text);
    task_database::RecordTokenUsageInput record;
    record.session_type = "comment_reply";
    record.session_id = run_id;
    record.model = provider->model;
    record.input_tokens = static_cast<std::int64_t>(route->cost->input_tokens.load());
    record.output_tokens = static_cast<std::int64_t>(route->cost->output_tokens.load());
    record.cache_creation_tokens = static_cast<std::int64_t>(route->cost->cache_creation_input_tokens.load());
    record.cache_read_tokens = static_cast<std::int64_t>(route->cost->cache_read_input_tokens.load());
    if (record.input_tokens + record.output_tokens == 0 && usage) {
        record.input_tokens = static_cast<std::int64_t>(usage->input_tokens);
        record.output_tokens = static_cast<std::int64_t>(usage->output_tokens);
    }
    record.cost_usd = cost;
    auto usage_call = env_.database->run("record token usage",
                                         [record](TaskDatabase& db) { return db.record_token_usage(record); });
    if (auto recorded = co_await std::move(usage_call); !recorded)
        reply_log.warn("[TokenUsage] failed to record (type=comment_reply): {}", recorded.error());
    co_return text;
}

asio::awaitable<util::Result<unified_timer::ExecutionResult>> CommentReplyExecutor::execute(
    unified_timer::ExecutionContext context) {
    if (running_.exchange(true)) {
        reply_log.warn("[CommentReplyExecutor] previous tick still running; this round is skipped to prevent duplicate "
                       "replies");
        unified_timer::ExecutionResult skipped;
        skipped.timer_id = context.timer_id;
        skipped.message = "skipped (previous tick still running)";
        skipped.error = "previous tick still running";
        skipped.started_at = skipped.finished_at = util::Clock::now();
        co_return skipped;
    }
    RunningGuard guard{running_};
    auto ticking = tick(std::move(context));
    auto result = co_await std::move(ticking);
    co_return result;
}

asio::awaitable<util::Result<unified_timer::ExecutionResult>> CommentReplyExecutor::tick(
    unified_timer::ExecutionContext context) {
    const auto started = util::Clock::now();
    reply_log.info("[CommentReplyExecutor] tick: timer={}", context.timer_id);
    auto list_call = env_.database->run("active comment instances", [](TaskDatabase& db) {
        return post_sync::store::get_active_comment_reply_instances(db);
    });
    auto active = co_await std::move(list_call);
    if (!active)
        co_return util::fail(active.error());
    unified_timer::ExecutionResult result;
    result.timer_id = context.timer_id;
    result.started_at = started;
    if (active->empty()) {
        reply_log.debug("[CommentReplyExecutor] no enabled comment sub-module; idling");
        result.message = "active=0";
        result.finished_at = util::Clock::now();
        result.duration_secs = elapsed(started, result.finished_at);
        result.success = true;
        co_return result;
    }
    auto config = services::settings_store::get_local_bridge_config();
    if (!config)
        co_return util::fail(config.error());
    VorizEvovidClient client(config->timeout_ms);
    std::uint64_t success = 0, failure = 0, skipped = 0;
    const bool en = english();
    for (const auto& entry : *active) {
        const auto& instance_id = entry.instance_id;
        auto read_call = env_.database->run("comment instance", [id = instance_id](TaskDatabase& db) {
            return post_sync::store::get_tool_plaza_instance(db, id);
        });
        auto instance = co_await std::move(read_call);
        if (!instance || !*instance) {
            if (!instance)
                reply_log.error("[CommentReplyExecutor] instance={} read failed: {}", instance_id, instance.error());
            else
                reply_log.warn("[CommentReplyExecutor] instance={} does not exist", instance_id);
            ++failure;
            continue;
        }
        const auto row = **instance;
        const std::string account_id = row.account_id.value_or("");
        if (trim(account_id).empty()) {
            reply_log.warn("[CommentReplyExecutor] instance={} missing account_id", instance_id);
            ++failure;
            continue;
        }
        auto online_call = check_online(env_, client, row.platform, account_id);
        auto target = co_await std::move(online_call);
        if (!target) {
            reply_log.warn("[CommentReplyExecutor] instance={} online check failed, skipping this round: {}",
                           instance_id, target.error());
            ++failure;
            continue;
        }
        auto count_call = env_.database->run("pending comments", [id = instance_id](TaskDatabase& db) {
            return post_sync::store::count_pending_comments_for_reply(db, id);
        });
        auto pending = co_await std::move(count_call);
        if (!pending)
            co_return util::fail(pending.error());
        if (*pending == 0) {
            auto raw_call = env_.database->run("raw pending comments", [id = instance_id](TaskDatabase& db) {
                return post_sync::store::count_pending_comments_for_reply_raw(db, id);
            });
            auto raw = co_await std::move(raw_call);
            const auto raw_count = raw ? *raw : 0;
            if (raw_count <= 0) {
                reply_log.info("[CommentReplyExecutor] instance={} nothing pending; agent not started", instance_id);
            } else {
                reply_log.warn("[CommentReplyExecutor] instance={} all {} pending comment(s) wait for the Xiaohongshu "
                               "note text; requeueing their posts for a fetch",
                               instance_id, raw_count);
                auto requeue_call = env_.database->run("requeue gated posts", [id = instance_id](TaskDatabase& db) {
                    return post_sync::store::reactivate_xhs_gated_comment_sync_states(db, id);
                });
                auto requeued = co_await std::move(requeue_call);
                if (!requeued)
                    reply_log.warn("[CommentReplyExecutor] instance={} requeue failed: {}", instance_id,
                                   requeued.error());
                else if (!requeued->empty())
                    reply_log.info("[CommentReplyExecutor] instance={} requeued {} gated post(s)", instance_id,
                                   requeued->size());
            }
            ++skipped;
            continue;
        }
        auto system_prompt = build_system_prompt(entry.ai_reply_requirement);
        if (!system_prompt) {
            reply_log.error("[CommentReplyExecutor] instance={} build_system_prompt failed: {}", instance_id,
                            system_prompt.error());
            ++failure;
            continue;
        }
        auto batch_call = env_.database->run("pending batch", [id = instance_id](TaskDatabase& db) {
            return post_sync::store::get_pending_comments_with_post(db, id, static_cast<std::int64_t>(kReplyBatchSize));
        });
        auto batch = co_await std::move(batch_call);
        if (!batch)
            co_return util::fail(batch.error());
        if (batch->empty()) {
            reply_log.warn("[CommentReplyExecutor] instance={} pending counted but none read", instance_id);
            ++skipped;
            continue;
        }
        reply_log.info("[CommentReplyExecutor] instance={} one-by-one reply processing: pending={} batch={}",
                       instance_id, *pending, batch->size());
        const auto known_secrets = collect_known_secrets(env_.workspace);
        std::uint64_t replied = 0, skipped_comments = 0, failed = 0, processed = 0;
        std::map<std::string, std::size_t> per_post;
        auto set_status = [&](const PendingCommentWithPost& comment, std::string status,
                              std::optional<std::string> error) -> asio::awaitable<util::Result<void>> {
            auto update_call = env_.database->run(
                "comment status", [id = instance_id, cid = comment.platform_comment_id, status, error](
                                      TaskDatabase& db) {
                    return post_sync::store::update_comment_status_by_platform_id(db, id, cid, status, error);
                });
            auto updated = co_await std::move(update_call);
            co_return updated;
        };
        for (const auto& comment : *batch) {
            if (util::Clock::now() - started >= timeout()) {
                reply_log.warn("[CommentReplyExecutor] instance={} tick time limit of {}s reached; the rest waits for "
                               "a later tick",
                               instance_id, timeout().count());
                break;
            }
            if (processed >= kMaxCommentsPerTick) {
                reply_log.info("[CommentReplyExecutor] instance={} per-tick cap of {} reached; {} left for later",
                               instance_id, kMaxCommentsPerTick, batch->size() - processed);
                break;
            }
            if (per_post[comment.post_id] >= kMaxRepliesPerPost) {
                reply_log.debug("[CommentReplyExecutor] instance={} per-post cap of {} reached for post={}",
                                instance_id, kMaxRepliesPerPost, comment.post_id);
                continue;
            }
            bool replied_mark = false;
            const auto commenter = comment.author.value_or(en ? "Anonymous" : "匿名用户");
            const auto post_text = comment.post_content.value_or(en ? "(no content)" : "（无正文）");
            auto prompt = user_prompt(en, instance_id, platform_label(comment.post_platform, en), post_text, commenter,
                                      comment.content);
            auto session_call = run_session(instance_id, *system_prompt, std::move(prompt), *pending);
            auto answer = co_await std::move(session_call);
            if (!answer) {
                reply_log.error("[CommentReplyExecutor] instance={} comment={} AI session failed: {}", instance_id,
                                comment.platform_comment_id, answer.error());
                (void)co_await set_status(comment, "failed", answer.error());
                ++failed;
            } else if (auto text = trim(*answer); text.empty()) {
                reply_log.warn("[CommentReplyExecutor] instance={} comment={} AI output empty; marked failed",
                               instance_id, comment.platform_comment_id);
                (void)co_await set_status(comment, "failed",
                                          process_msg("AI 未提供回复文本（可能被截断）",
                                                      "AI did not provide reply text (possibly truncated)"));
                ++failed;
            } else if (text == kSkipMarker) {
                reply_log.info("[CommentReplyExecutor] instance={} comment={} AI marked skip", instance_id,
                               comment.platform_comment_id);
                if (auto updated = co_await set_status(comment, "skipped", std::nullopt); updated)
                    ++skipped_comments;
                else
                    reply_log.error("[CommentReplyExecutor] updating to skipped failed: {}", updated.error());
            } else if (auto leak = secret_in_reply(text, known_secrets)) {
                reply_log.warn("[CommentReplyExecutor] instance={} comment={} reply withheld: {}", instance_id,
                               comment.platform_comment_id, *leak);
                (void)co_await set_status(comment, "failed", *leak);
                ++failed;
            } else {
                auto claim_call = env_.database->run(
                    "claim comment", [id = instance_id, cid = comment.platform_comment_id, text](TaskDatabase& db) {
                        return claims::claim(db, id, cid, text);
                    });
                auto claimed = co_await std::move(claim_call);
                if (!claimed) {
                    reply_log.error("[CommentReplyExecutor] instance={} comment={} claim failed: {}", instance_id,
                                    comment.platform_comment_id, claimed.error());
                    (void)co_await set_status(comment, "failed", claimed.error());
                    ++failed;
                } else if (*claimed != ClaimState::Fresh) {
                    const auto note = process_msg("该评论已发送过回复（或发送中断），不再重复发送",
                                                  "A reply to this comment was already sent (or its sending was "
                                                  "interrupted); not sent again");
                    reply_log.warn("[CommentReplyExecutor] instance={} comment={} {}", instance_id,
                                   comment.platform_comment_id, note);
                    (void)co_await set_status(comment, "failed", note);
                    ++failed;
                } else {
                    auto posting = post_reply(client, row.platform, *target, comment, text);
                    auto posted = co_await std::move(posting);
                    if (!posted) {
                        reply_log.error("[CommentReplyExecutor] instance={} comment={} reply request failed: {}",
                                        instance_id, comment.platform_comment_id, posted.error());
                        if (claims::refused_before_sending(posted.error())) {
                            auto release_call = env_.database->run(
                                "release claim", [id = instance_id, cid = comment.platform_comment_id](TaskDatabase& db) {
                                    return claims::release(db, id, cid);
                                });
                            (void)co_await std::move(release_call);
                        }
                        (void)co_await set_status(comment, "failed", posted.error());
                        ++failed;
                    } else {
                        if (*posted)
                            reply_log.info("[CommentReplyExecutor] instance={} comment={} reply succeeded: reply_id={}",
                                           instance_id, comment.platform_comment_id, **posted);
                        else
                            reply_log.warn("[CommentReplyExecutor] instance={} comment={} reply sent without a reply "
                                           "id; treated as replied to avoid a duplicate",
                                           instance_id, comment.platform_comment_id);
                        auto record_call = env_.database->run(
                            "record reply", [id = instance_id, cid = comment.platform_comment_id, text,
                                             reply_id = *posted](TaskDatabase& db) -> task_database::DbResult<void> {
                                if (auto marked = claims::mark_posted(db, id, cid, reply_id); !marked)
                                    return marked;
                                return post_sync::store::mark_comment_replied(db, id, cid, text, reply_id);
                            });
                        if (auto recorded = co_await std::move(record_call); recorded) {
                            ++replied;
                            replied_mark = true;
                        } else {
                            reply_log.error("[CommentReplyExecutor] instance={} comment={} database update failed: {}",
                                            instance_id, comment.platform_comment_id, recorded.error());
                        }
                    }
                }
            }
            ++processed;
            if (replied_mark)
                ++per_post[comment.post_id];
            const auto delay = pacing.human(comment.content);
            reply_log.debug("[CommentReplyExecutor] instance={} comment={} human-like delay {} ms", instance_id,
                            comment.platform_comment_id, delay.count());
            co_await runtime::sleep_for(delay);
        }
        reply_log.info("[CommentReplyExecutor] instance={} one-by-one processing done: replied={} skipped={} failed={}",
                       instance_id, replied, skipped_comments, failed);
        ++success;
    }
    result.finished_at = util::Clock::now();
    result.duration_secs = elapsed(started, result.finished_at);
    result.message = fmt::format("active={} success={} failure={} skipped={}", active->size(), success, failure, skipped);
    reply_log.info("[CommentReplyExecutor] tick done: {} duration={:.2f}s", result.message, result.duration_secs);
    if (failure > 0)
        result.error = fmt::format("{} instance(s) failed", failure);
    result.success = failure == 0;
    co_return result;
}

}  // namespace rudevezivi::comment_reply

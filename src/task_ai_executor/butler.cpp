#include "task_ai_executor/butler.hpp"

#include "services/logging.hpp"
#include "services/session_constraints.hpp"
#include "task_ai_executor/butler_texts.hpp"
#include "task_ai_executor/task_ai_executor.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <map>

#include <fmt/format.h>

namespace rudevezivi::task_ai_executor {
namespace {

namespace logging = services::logging;
namespace sc = services::session_constraints;
using util::Json;

constexpr std::string_view kOpen = "<!-- CONFIG:";
constexpr std::string_view kClose = " -->";

bool english() { return sc::is_english_locale(sc::resolve_system_language()); }

// A record read from an object (keys in any order, unknown keys ignored) or from an array of
// its values in field order.
util::Result<std::vector<const Json*>> record_fields(const Json& json, std::initializer_list<std::string_view> keys,
                                                     std::string_view what) {
    std::vector<const Json*> out;
    if (json.is_array()) {
        if (json.size() < keys.size())
            return util::fail(fmt::format("invalid length {}, expected struct {} with {} elements", json.size(), what,
                                          keys.size()));
        for (std::size_t i = 0; i < keys.size(); ++i)
            out.push_back(&json[i]);
        return out;
    }
    if (!json.is_object())
        return util::fail(fmt::format("invalid type: {}, expected struct {}", json.type_name(), what));
    for (auto key : keys) {
        auto it = json.find(std::string(key));
        if (it == json.end())
            return util::fail(fmt::format("missing field `{}`", key));
        out.push_back(&*it);
    }
    return out;
}

util::Result<std::string> string_of(const Json& json) {
    if (!json.is_string())
        return util::fail(fmt::format("invalid type: {}, expected a string", json.type_name()));
    return json.get<std::string>();
}

util::Result<ButlerAccountJson> read_account(const Json& json) {
    auto fields = RDZ_TRY(record_fields(json, {"accountId", "screenName"}, "ButlerAccountJson"));
    return ButlerAccountJson{RDZ_TRY(string_of(*fields[0])), RDZ_TRY(string_of(*fields[1]))};
}

util::Result<ButlerTargetJson> read_target(const Json& json) {
    auto fields = RDZ_TRY(record_fields(json, {"platform", "accounts"}, "ButlerTargetJson"));
    ButlerTargetJson target{RDZ_TRY(string_of(*fields[0])), {}};
    if (!fields[1]->is_array())
        return util::fail(fmt::format("invalid type: {}, expected a sequence", fields[1]->type_name()));
    for (const auto& account : *fields[1])
        target.accounts.push_back(RDZ_TRY(read_account(account)));
    return target;
}

struct PlatformName {
    std::string_view code, en, zh;
};

std::optional<PlatformName> platform_of(std::string_view name) {
    if (name == "twitter")
        return PlatformName{"x", "X (Twitter)", "X 推特"};
    if (name == "xhs" || name == "xiaohongshu")
        return PlatformName{"xhs", "Xiaohongshu (RED)", "小红书"};
    if (name == "instagram")
        return PlatformName{"ig", "Instagram", "Instagram"};
    if (name == "douyin")
        return PlatformName{"dy", "Douyin", "抖音"};
    if (name == "tiktok")
        return PlatformName{"tt", "TikTok", "TikTok"};
    if (name == "facebook")
        return PlatformName{"fb", "Facebook", "Facebook"};
    if (name == "wechat_channels" || name == "wechat-channels")
        return PlatformName{"sph", "WeChat Channels", "微信视频号"};
    return std::nullopt;
}

template <class R>
bool managed(const task_database::DbResult<std::optional<R>>& row) {
    return row && *row && (*row)->is_managed;
}

std::optional<ButlerConfigJson> config_of_description(const std::string& text) {
    auto block = find_config_block(text);
    if (!block)
        return std::nullopt;
    const auto inner = std::string_view(text).substr(block->first + kOpen.size(),
                                                     block->second - kOpen.size() - kClose.size());
    auto config = parse_butler_config(inner);
    if (!config)
        return std::nullopt;
    return std::move(*config);
}

}  // namespace

std::optional<std::pair<std::size_t, std::size_t>> find_config_block(std::string_view text) {
    const auto open = text.find(kOpen);
    if (open == std::string_view::npos)
        return std::nullopt;
    const auto close = text.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos)
        return std::nullopt;
    return std::pair{open, close + kClose.size() - open};
}

util::Result<ButlerConfigJson> parse_butler_config(std::string_view json_text) {
    if (util::json_depth_overflow(json_text))
        return util::fail(std::string("recursion limit exceeded"));
    Json json;
    try {
        json = Json::parse(json_text);
    } catch (const std::exception& error) {
        return util::fail(std::string(error.what()));
    }
    auto fields = RDZ_TRY(record_fields(json, {"prompt", "targets"}, "ButlerConfigJson"));
    ButlerConfigJson config{RDZ_TRY(string_of(*fields[0])), {}};
    if (!fields[1]->is_array())
        return util::fail(fmt::format("invalid type: {}, expected a sequence", fields[1]->type_name()));
    for (const auto& target : *fields[1])
        config.targets.push_back(RDZ_TRY(read_target(target)));
    return config;
}

std::optional<std::string> platform_code(std::string_view full_name) {
    if (auto platform = platform_of(full_name))
        return std::string(platform->code);
    return std::nullopt;
}

bool check_account_managed_in_db(task_database::TaskDatabase& db, std::string_view platform,
                                 std::string_view account_id) {
    auto known = platform_of(platform);
    if (!known)
        return false;
    const auto code = known->code;
    if (code == "x") {
        if (auto row = db.get_account_management_detail(account_id); row && *row)
            return (*row)->is_managed;
        auto oauth = db.get_all_x_oauth_accounts_for_list();
        if (!oauth)
            return false;
        for (const auto& item : *oauth)
            if (item.x_user_id == account_id && item.is_managed)
                return true;
        return false;
    }
    if (code == "xhs")
        return managed(db.get_xhs_account_by_id(account_id));
    if (code == "ig")
        return managed(db.get_ig_account_by_id(account_id));
    if (code == "dy")
        return managed(db.get_douyin_account_by_id(account_id));
    if (code == "tt")
        return managed(db.get_tiktok_account_by_id(account_id));
    if (code == "fb")
        return managed(db.get_facebook_account_by_id(account_id));
    return managed(db.get_wechat_channels_account_by_id(account_id));
}

ButlerPromptRefresh refresh_butler_prompt(const std::string& prompt, task_database::TaskDatabase& db,
                                          std::string_view task_id) {
    const auto open = prompt.find(kOpen);
    if (open == std::string::npos) {
        logging::warn(kLogTarget, "[ButlerPrepare] task_id={}: no CONFIG block found, using raw prompt", task_id);
        return ButlerPromptRefresh::unchanged(prompt);
    }
    auto block = find_config_block(prompt);
    if (!block) {
        logging::warn(kLogTarget, "[ButlerPrepare] task_id={}: malformed CONFIG block, using raw prompt", task_id);
        return ButlerPromptRefresh::unchanged(prompt);
    }
    const auto block_text = prompt.substr(block->first, block->second);
    auto config = parse_butler_config(
        std::string_view(block_text).substr(kOpen.size(), block_text.size() - kOpen.size() - kClose.size()));
    if (!config) {
        logging::warn(kLogTarget, "[ButlerPrepare] task_id={}: failed to parse butler config: {}, using raw prompt",
                      task_id, config.error());
        return ButlerPromptRefresh::unchanged(prompt);
    }
    ButlerPromptRefresh result;
    std::size_t skipped = 0;
    std::vector<std::string> lines;
    for (const auto& target : config->targets) {
        auto platform = platform_of(target.platform);
        if (!platform) {
            logging::warn(kLogTarget, "[ButlerPrepare] task_id={}: {}, skipping", task_id,
                          sc::process_msg(fmt::format("未知平台: {}", target.platform),
                                          fmt::format("Unknown platform: {}", target.platform)));
            continue;
        }
        const bool en = english();
        for (const auto& account : target.accounts) {
            ++result.configured;
            if (!check_account_managed_in_db(db, target.platform, account.account_id)) {
                ++skipped;
                logging::info(kLogTarget,
                              "[ButlerPrepare] task_id={}: skipping unmanaged account: platform={}, account_id={}",
                              task_id, target.platform, account.account_id);
                continue;
            }
            ++result.active;
            lines.push_back(en ? fmt::format("- {}: account_id = \"{}\" (@{})(platform: \"{}\")", platform->en,
                                             account.account_id, account.screen_name, platform->code)
                               : fmt::format("- {}：account_id = \"{}\"（@{}）（platform: \"{}\"）", platform->zh,
                                             account.account_id, account.screen_name, platform->code));
        }
    }
    logging::info(kLogTarget, "[ButlerPrepare] task_id={}: refreshed injection block \xE2\x80\x94 {} active, {} skipped",
                  task_id, result.active, skipped);
    const auto user_prompt = std::string(util::trim(config->prompt));
    if (lines.empty()) {
        result.prompt = user_prompt + "\n\n" + block_text;
        return result;
    }
    std::string joined;
    for (const auto& line : lines)
        joined += (joined.empty() ? "" : "\n") + line;
    std::string target_block(english() ? butler_texts::target_block_en : butler_texts::target_block_zh);
    const std::string placeholder = "{account lines}";
    target_block.replace(target_block.find(placeholder), placeholder.size(), joined);
    result.prompt = user_prompt + "\n\n" + target_block + "\n\n" + block_text;
    return result;
}

std::size_t count_managed_butler_targets(const task_database::Task& task, task_database::TaskDatabase& db) {
    if (!is_butler_task(task))
        return 0;
    auto config = config_of_description(task.description.value_or(""));
    if (!config)
        return 0;
    std::size_t count = 0;
    for (const auto& target : config->targets)
        for (const auto& account : target.accounts)
            count += check_account_managed_in_db(db, target.platform, account.account_id) ? 1 : 0;
    return count;
}

std::string build_butler_system_prompt() {
    const bool en = english();
    logging::info(kLogTarget, "[butler] lang_dir={}", en ? "en" : "zh");
    return std::string(en ? butler_texts::system_prompt_en : butler_texts::system_prompt_zh);
}

// ---- final status ----

std::vector<std::string> publish_call_platforms(const std::optional<std::string>& input) {
    std::vector<std::string> out;
    if (!input || util::json_depth_overflow(*input))
        return out;
    auto json = Json::parse(*input, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return out;
    auto it = json.find("platforms");
    if (it == json.end() || !it->is_array())
        return out;
    for (const auto& value : *it)
        if (value.is_string())
            out.push_back(value.get<std::string>());
    return out;
}

namespace {

Json parse_output(const std::optional<std::string>& output) {
    if (!output || util::json_depth_overflow(*output))
        return Json();
    auto json = Json::parse(*output, nullptr, false);
    return json.is_discarded() ? Json() : json;
}

std::optional<std::int64_t> summary_failed(const Json& json) {
    if (!json.is_object())
        return std::nullopt;
    auto summary = json.find("summary");
    if (summary == json.end() || !summary->is_object())
        return std::nullopt;
    auto failed = summary->find("failed");
    if (failed == summary->end() || !failed->is_number_integer())
        return std::nullopt;
    if (failed->is_number_unsigned() && failed->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    return failed->get<std::int64_t>();
}

const Json* results_of(const Json& json) {
    if (!json.is_object())
        return nullptr;
    auto it = json.find("results");
    return it != json.end() && it->is_array() ? &*it : nullptr;
}

bool is_success_text(const Json& object, const char* key) {
    if (!object.is_object())
        return false;
    auto it = object.find(key);
    return it != object.end() && it->is_string() && *it == "success";
}

std::optional<std::string> string_key(const Json& object, const char* key) {
    if (!object.is_object())
        return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

bool clean_success(const task_database::StoredToolCall& call) {
    if (call.status != "success")
        return false;
    auto json = parse_output(call.output);
    if (json.is_null())
        return false;
    if (const auto* results = results_of(json); results && !results->empty()) {
        for (const auto& item : *results)
            if (!is_success_text(item, "status"))
                return false;
        return true;
    }
    auto failed = summary_failed(json);
    return failed && *failed == 0;
}

}  // namespace

ExecutionStatus determine_execution_status(const std::string& status,
                                           const std::vector<task_database::StoredToolCall>& tool_calls,
                                           const task_database::Task* task, task_database::TaskDatabase* db) {
    if (status != "success")
        return {status, std::nullopt, 1, std::nullopt};
    std::vector<const task_database::StoredToolCall*> publishes;
    for (const auto& call : tool_calls)
        if (call.tool == "PublishToPlatform")
            publishes.push_back(&call);
    if (publishes.empty() && task && is_butler_task(*task)) {
        auto config = config_of_description(task->description.value_or(""));
        if (config && !config->targets.empty()) {
            const bool some_managed = db && count_managed_butler_targets(*task, *db) > 0;
            auto message =
                some_managed
                    ? sc::process_msg("发布未完成：AI 会话已结束，但未调用发布工具（PublishToPlatform）。请检查提示词或输入内容是否完整（如 product.md 是否包含有效内容）。",
                                      "Publishing did not run: the AI session ended without calling the publish tool "
                                      "(PublishToPlatform). Check that the prompt or input is complete (e.g. that "
                                      "product.md has valid content).")
                    : sc::process_msg("发布失败：目标账号未连接或未在浏览器中登录。请前往【账号管理】绑定目标账号，并确保浏览器对应社交平台处于登录在线状态。",
                                      "Publish failed: the target account is not connected or not signed in on the "
                                      "web. Bind the target account in Accounts and make sure the corresponding "
                                      "social platform is signed in in the browser.");
            return {"failure", std::move(message), 1, std::nullopt};
        }
    }
    std::vector<std::string> order;
    std::map<std::string, std::optional<std::string>> outcomes;  // none: success
    auto record = [&](const std::string& target, std::optional<std::string> failure) {
        if (!outcomes.contains(target))
            order.push_back(target);
        outcomes[target] = std::move(failure);
    };
    std::vector<std::pair<std::size_t, std::string>> unattributed;
    auto summary_message = [](std::int64_t n) {
        return sc::process_msg(fmt::format("发布失败：{} 个目标", n), fmt::format("Publish failed for {} target(s)", n));
    };
    for (std::size_t p = 0; p < publishes.size(); ++p) {
        const auto& call = *publishes[p];
        const auto targets = publish_call_platforms(call.input);
        auto fail_all = [&](const std::string& text) {
            if (targets.empty())
                unattributed.emplace_back(p, text);
            for (const auto& target : targets)
                record(target, text);
        };
        if (call.status == "error") {
            fail_all(call.output.value_or("PublishToPlatform tool execution failed"));
            continue;
        }
        if (call.status != "success")
            continue;
        auto json = parse_output(call.output);
        const auto* results = results_of(json);
        if (results && !results->empty()) {
            bool attributed = false;
            for (const auto& item : *results)
                attributed = attributed || string_key(item, "platform").has_value();
            if (attributed) {
                for (const auto& item : *results) {
                    auto platform = string_key(item, "platform");
                    if (!platform)
                        continue;
                    if (is_success_text(item, "status"))
                        record(*platform, std::nullopt);
                    else
                        record(*platform, string_key(item, "error").value_or("unknown error"));
                }
                continue;
            }
        }
        if (results) {
            const Json* failed_item = nullptr;
            for (const auto& item : *results)
                if (!is_success_text(item, "status")) {
                    failed_item = &item;
                    break;
                }
            if (failed_item) {
                fail_all(string_key(*failed_item, "error").value_or("unknown error"));
                continue;
            }
        }
        const auto n = summary_failed(json).value_or(0);
        if (n > 0) {
            fail_all(summary_message(n));
        } else {
            for (const auto& target : targets)
                record(target, std::nullopt);
        }
    }
    std::optional<std::string> notice;
    if (!unattributed.empty()) {
        const auto last = unattributed.back().first;
        bool later_clean = false;
        for (std::size_t p = last + 1; p < publishes.size(); ++p)
            later_clean = later_clean || clean_success(*publishes[p]);
        if (!later_clean)
            return {"failure", unattributed.back().second, 1, std::nullopt};
        const auto n = unattributed.size();
        notice = sc::process_msg(
            fmt::format("存在 {} 次无法归因的发布失败，已按后续成功处理，请核对所有平台是否都已发布。", n),
            fmt::format("There were {} publish failure(s) without platform attribution; they were treated as "
                        "successful because a later publish succeeded. Please verify that every platform was "
                        "actually published.",
                        n));
    }
    std::string lines;
    for (const auto& target : order)
        if (const auto& failure = outcomes[target]; failure)
            lines += (lines.empty() ? "" : "; ") + fmt::format("{}: {}", target, *failure);
    if (!lines.empty())
        return {"failure", sc::process_msg("发布失败：" + lines, "Publish failed: " + lines), 1, std::nullopt};
    for (auto it = tool_calls.rbegin(); it != tool_calls.rend(); ++it)
        if (it->tool == "SendFeishuMessage") {
            if (it->status == "error")
                return {"failure", it->output.value_or("SendFeishuMessage tool execution failed"), 1, std::nullopt};
            break;
        }
    return {status, std::nullopt, 0, notice};
}

}  // namespace rudevezivi::task_ai_executor

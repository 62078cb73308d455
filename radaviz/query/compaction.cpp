// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete pair; it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "radaviz/query/compaction.hpp"

#include "radaviz/api/error_handling.hpp"
#include "radaviz/api/providers/anthropic.hpp"
#include "radaviz/core/feature_gates.hpp"
#include "radaviz/core/history.hpp"
#include "radaviz/core/truncate.hpp"
#include "radaviz/query/compact.hpp"
#include "radaviz/query/runner.hpp"
#include "runtime/sleep.hpp"
#include "util/ids.hpp"
#include "util/time.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <limits>

namespace radaviz::query::compact {

namespace asio = boost::asio;
using core::ContentBlock;
using core::Message;
using core::Role;
using core::RurevoError;

namespace {

constexpr std::string_view summary_open = "<compact-summary>";
constexpr std::string_view summary_close = "</compact-summary>";
constexpr std::string_view recent_open = "<recent-user-messages>";

constexpr std::string_view tool_ban =
    "CRITICAL: Respond with TEXT ONLY. Do NOT call any tools.\n"
    "- Do NOT use Read, Bash, Grep, Glob, Edit, Write, or ANY other tool.\n"
    "- You already have all the context you need in the conversation above.\n"
    "- Tool calls will be REJECTED and will waste your only turn \xE2\x80\x94 you will fail the task.\n"
    "- Your entire response must be plain text: an <analysis> block followed by a <summary> block.\n\n";

constexpr std::string_view fresh_opening =
    "Your task is to summarize the conversation in the <conversation_to_summarize> block into a structured summary "
    "that will be given to another agent to resume the work.";

constexpr std::string_view update_opening =
    "Your task is to UPDATE an existing conversation summary into one consolidated summary. The previous summary is "
    "provided in <previous-summary> tags; the newer messages to incorporate are in the <conversation_to_summarize> "
    "block.\n\n"
    "Newer history always takes precedence over the existing summary. Preserve previous information unless newer "
    "history clearly contradicts, supersedes, resolves, or makes it stale. If something is no longer relevant to "
    "continuing the work, you may remove it.\n\n"
    "Incorporate newer requirements, decisions, progress, and context. Reconcile Work State and Next Move: move "
    "completed work out of Active, remove resolved blockers and answered questions, and preserve unresolved or "
    "pending work.";

constexpr std::string_view scope_block =
    "Summarize only what the user and the assistant said and did. Leave out setup the assistant was given rather "
    "than told by the user: repository conventions, instruction files such as AGENTS.md, and environment details "
    "like the session ID. The next agent receives current versions of all of these separately.";

constexpr std::string_view format_block =
    "Use this format for the summary (you may omit sections that aren't applicable):\n\n"
    "## Objective\n- [One or two brief sentences on what the user is trying to accomplish]\n\n"
    "## Requirements\n- [Constraints, preferences, requirements and scope boundaries stated by the user, or "
    "(none)]\n\n"
    "## Decisions\n- [Decisions already made and why, or (none)]\n\n"
    "## Work State\nBreak the objective into smaller goals and report which are completed, which are being worked "
    "on, and which are blocked.\n\n"
    "### Completed\n- [Completed goals, or (none)]\n\n"
    "### Active\n- [Goals being worked on, or (none)]\n\n"
    "### Blocked\n- [Blocked goals and what blocks them, or (none)]\n\n"
    "## Next Move\n1. [The next actions in order, or (none)]\n\n"
    "## Relevant Files\n- [The files and directories other than the current working directory that another agent "
    "would need to open to continue. Include at most 15, most important first. Do not list every file that was "
    "read or changed. Each entry: `path`: brief reason it matters. (none) when there are none]\n\n"
    "## Important Context\n- [Facts the next agent cannot continue without and cannot easily find on its own, or "
    "(none)]";

constexpr std::string_view rules_block =
    "Rules:\n"
    "- Keep each section concise: terse single-line bullets, no prose paragraphs or nested lists.\n"
    "- Prefer short references over restatement; leave out what the next agent can recover from the code or the "
    "listed files.\n"
    "- Preserve exact file paths, symbols, commands, error strings, URLs, and identifiers.\n"
    "- Carry forward only unanswered or still-actionable user questions and requests, with their exact wording; "
    "drop those that newer history resolved.\n"
    "- Preserve consequential workflow state (uncommitted, committed, pushed, under review, or merged).\n"
    "- Do not mention the summary process or that context was compacted.";

constexpr std::string_view answer_block =
    "First think briefly inside <analysis> tags (this part is discarded). Then return only the structured summary "
    "inside <summary> tags, with no preamble or commentary. Do not continue the task.";

constexpr std::string_view closing_reminder =
    "\n\nREMINDER: Do NOT call any tools. Respond with plain text only \xE2\x80\x94 an <analysis> block followed by "
    "a <summary> block. Tool calls will be rejected and you will fail the task.";

bool is_blank(std::string_view text) {
    return std::ranges::all_of(text, [](unsigned char c) { return std::isspace(c) != 0; });
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0)
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0)
        text.remove_suffix(1);
    return text;
}

std::string_view trim_end(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0)
        text.remove_suffix(1);
    return text;
}

std::string compact_json(const nlohmann::json& value) {
    try {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const nlohmann::json::exception&) {
        return "null";
    }
}

std::uint64_t text_tokens(std::string_view text) { return (text.size() / 4 * 4) / 3; }

bool carries_tool_result(const Message& message) {
    if (message.content.is_text())
        return false;
    return std::ranges::any_of(message.content.blocks(),
                               [](const ContentBlock& block) { return block.is<ContentBlock::ToolResult>(); });
}

}  // namespace

std::string_view trigger_name(CompactionTrigger trigger) {
    switch (trigger) {
    case CompactionTrigger::Threshold: return "threshold";
    case CompactionTrigger::Overflow: return "overflow";
    case CompactionTrigger::Manual: return "manual";
    }
    return "manual";
}

nlohmann::ordered_json CompactionFacts::to_json() const {
    nlohmann::ordered_json out;
    out["at"] = at;
    out["trigger"] = std::string(trigger_name(trigger));
    out["summary_uuid"] = summary_uuid;
    out["messages_before"] = messages_before;
    out["messages_after"] = messages_after;
    out["tokens_before"] = tokens_before;
    out["tokens_after"] = tokens_after;
    out["summarised"] = summarised;
    if (!replaced.empty()) {
        auto list = nlohmann::ordered_json::array();
        for (const auto& message : replaced)
            if (auto text = message.to_json_string())
                list.push_back(nlohmann::ordered_json::parse(*text));
        out["replaced"] = std::move(list);
    }
    return out;
}

void FileOps::merge(const FileOps& other) {
    read.insert(other.read.begin(), other.read.end());
    written.insert(other.written.begin(), other.written.end());
    edited.insert(other.edited.begin(), other.edited.end());
}

std::pair<std::vector<std::string>, std::vector<std::string>> FileOps::computed_lists() const {
    std::set<std::string> modified = edited;
    modified.insert(written.begin(), written.end());
    std::vector<std::string> read_only;
    for (const auto& path : read)
        if (!modified.contains(path))
            read_only.push_back(path);
    return {std::vector<std::string>(modified.begin(), modified.end()), std::move(read_only)};
}

FileOps extract_file_operations(const std::vector<Message>& messages) {
    FileOps ops;
    for (const auto& message : messages) {
        if (message.content.is_text())
            continue;
        for (const auto& block : message.content.blocks()) {
            const auto* use = block.as<ContentBlock::ToolUse>();
            if (use == nullptr || !use->input.is_object())
                continue;
            if (use->name == "BatchEdit") {
                if (auto edits = use->input.find("edits"); edits != use->input.end() && edits->is_array())
                    for (const auto& edit : *edits)
                        if (edit.is_object())
                            if (auto path = edit.find("file_path"); path != edit.end() && path->is_string())
                                ops.edited.insert(path->get<std::string>());
                continue;
            }
            std::string path;
            for (const char* key : {"file_path", "path", "notebook_path"}) {
                if (auto found = use->input.find(key); found != use->input.end() && found->is_string()) {
                    path = found->get<std::string>();
                    break;
                }
            }
            if (path.empty())
                continue;
            if (use->name == "Read")
                ops.read.insert(path);
            else if (use->name == "Write")
                ops.written.insert(path);
            else if (use->name == "Edit" || use->name == "ApplyPatch" || use->name == "NotebookEdit")
                ops.edited.insert(path);
        }
    }
    return ops;
}

std::string format_manifest_line(const std::vector<std::string>& paths) {
    constexpr std::size_t cap = 20;
    std::string out;
    for (std::size_t i = 0; i < paths.size() && i < cap; ++i) {
        if (i != 0)
            out += " | ";
        out += paths[i];
    }
    if (paths.size() > cap)
        out += fmt::format(" (+{} more)", paths.size() - cap);
    return out;
}

std::string format_files_touched(const FileOps& ops) {
    const auto [modified, read_only] = ops.computed_lists();
    if (modified.empty() && read_only.empty())
        return {};
    std::string out = "\n\nFiles touched:\n";
    if (!modified.empty())
        out += "Modified: " + format_manifest_line(modified) + "\n";
    if (!read_only.empty())
        out += "Read: " + format_manifest_line(read_only) + "\n";
    return std::string(trim_end(out));
}

std::vector<std::string> split_manifest_line(std::string_view text) {
    if (const auto tail = text.rfind("(+"); tail != std::string_view::npos)
        text = trim_end(text.substr(0, tail));
    else
        text = trim(text);
    std::vector<std::string> out;
    while (true) {
        const auto bar = text.find(" | ");
        const auto piece = trim(text.substr(0, bar));
        if (!piece.empty())
            out.emplace_back(piece);
        if (bar == std::string_view::npos)
            break;
        text.remove_prefix(bar + 3);
    }
    return out;
}

FileOps parse_files_touched(std::string_view text) {
    FileOps ops;
    bool in_section = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = trim(text.substr(start, end - start));
        start = end + 1;
        if (line == "Files touched:") {
            in_section = true;
        } else if (!in_section) {
            continue;
        } else if (line.starts_with("Modified:")) {
            for (auto& path : split_manifest_line(line.substr(9)))
                ops.edited.insert(std::move(path));
        } else if (line.starts_with("Read:")) {
            for (auto& path : split_manifest_line(line.substr(5)))
                ops.read.insert(std::move(path));
        } else {
            in_section = false;
        }
    }
    return ops;
}

std::string format_instant(std::chrono::system_clock::time_point at) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(at);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(at - seconds).count();
    std::string out = rudevezivi::util::format_rfc3339_utc(seconds, rudevezivi::util::Fraction::None);
    if (nanos == 0)
        return out;
    out.pop_back();  // "Z"
    if (nanos % 1000000 == 0)
        out += fmt::format(".{:03}Z", nanos / 1000000);
    else if (nanos % 1000 == 0)
        out += fmt::format(".{:06}Z", nanos / 1000);
    else
        out += fmt::format(".{:09}Z", nanos);
    return out;
}

std::expected<CompactionFacts, std::string> CompactionFacts::from_json(const nlohmann::json& value) {
    if (!value.is_object())
        return std::unexpected("a compaction record is a JSON object");
    CompactionFacts out;
    auto need = [&value](const char* key) -> std::expected<const nlohmann::json*, std::string> {
        auto found = value.find(key);
        if (found == value.end())
            return std::unexpected(fmt::format("compaction record: missing \"{}\"", key));
        return &*found;
    };
    auto number = [&](const char* key, std::uint64_t& target) -> std::optional<std::string> {
        auto found = need(key);
        if (!found)
            return found.error();
        if (!(*found)->is_number_unsigned())
            return fmt::format("compaction record: \"{}\" is not an unsigned integer", key);
        target = (*found)->get<std::uint64_t>();
        return std::nullopt;
    };
    auto at = need("at");
    if (!at)
        return std::unexpected(at.error());
    if (!(*at)->is_string())
        return std::unexpected("compaction record: \"at\" is not a timestamp");
    auto instant = rudevezivi::util::parse_rfc3339((*at)->get<std::string>());
    if (!instant)
        return std::unexpected("compaction record: \"at\" is not a timestamp");
    out.at = format_instant(*instant);
    auto trigger = need("trigger");
    if (!trigger)
        return std::unexpected(trigger.error());
    const std::string name = (*trigger)->is_string() ? (*trigger)->get<std::string>() : std::string();
    if (name == "threshold")
        out.trigger = CompactionTrigger::Threshold;
    else if (name == "overflow")
        out.trigger = CompactionTrigger::Overflow;
    else if (name == "manual")
        out.trigger = CompactionTrigger::Manual;
    else
        return std::unexpected("compaction record: unknown \"trigger\"");
    auto uuid = need("summary_uuid");
    if (!uuid)
        return std::unexpected(uuid.error());
    if (!(*uuid)->is_string())
        return std::unexpected("compaction record: \"summary_uuid\" is not text");
    out.summary_uuid = (*uuid)->get<std::string>();
    for (auto [key, target] : {std::pair{"messages_before", &out.messages_before},
                               std::pair{"messages_after", &out.messages_after},
                               std::pair{"tokens_before", &out.tokens_before},
                               std::pair{"tokens_after", &out.tokens_after}})
        if (auto bad = number(key, *target))
            return std::unexpected(*bad);
    auto summarised = need("summarised");
    if (!summarised)
        return std::unexpected(summarised.error());
    if (!(*summarised)->is_boolean())
        return std::unexpected("compaction record: \"summarised\" is not a boolean");
    out.summarised = (*summarised)->get<bool>();
    if (auto replaced = value.find("replaced"); replaced != value.end()) {
        if (!replaced->is_array())
            return std::unexpected("compaction record: \"replaced\" is not a list");
        for (const auto& item : *replaced) {
            auto message = Message::from_value(item);
            if (!message)
                return std::unexpected("compaction record: " + message.error());
            out.replaced.push_back(std::move(*message));
        }
    }
    return out;
}

std::string get_compact_prompt(const std::optional<std::string>& custom_instructions,
                               const std::optional<std::string>& previous) {
    const bool update = previous && !is_blank(*previous);
    std::string out(tool_ban);
    out += update ? update_opening : fresh_opening;
    for (std::string_view block : {scope_block, format_block, rules_block, answer_block}) {
        out += "\n\n";
        out += block;
    }
    if (custom_instructions && !is_blank(*custom_instructions)) {
        out += "\n\nAdditional Instructions:\n";
        out += trim(*custom_instructions);
    }
    out += closing_reminder;
    return out;
}

std::string summary_prompt(const std::vector<Message>& messages, const std::optional<std::string>& previous,
                           const std::optional<std::string>& custom_instructions) {
    const std::uint64_t tokens = estimate_tokens_for_messages(messages);
    std::string transcript;
    for (const auto& message : messages) {
        const std::string_view label = message.role == Role::User ? "Human" : "Assistant";
        const std::string text = message.get_all_text();
        if (!text.empty() && text.find(summary_open) == std::string::npos)
            transcript += fmt::format("{}: {}\n\n", label, text);
        if (message.content.is_text())
            continue;
        for (const auto& block : message.content.blocks()) {
            if (const auto* use = block.as<ContentBlock::ToolUse>()) {
                transcript += fmt::format("[Tool Call: {} (id={})]\nInput: {}\n\n", use->name, use->id,
                                          compact_json(use->input));
            } else if (const auto* result = block.as<ContentBlock::ToolResult>()) {
                const std::string content = result->content.is_text()
                                                ? core::truncate::truncate_tool_output(result->content.text(), 2000)
                                                : std::string("[complex content]");
                transcript += fmt::format("[Tool Result (id={}){}]\n{}\n\n", result->tool_use_id,
                                          result->is_error.value_or(false) ? " [ERROR]" : "", content);
            }
        }
    }
    std::optional<std::string> cut;
    if (previous) {
        const auto at = previous->find("Files touched:");
        cut = at == std::string::npos ? *previous : std::string(trim_end(std::string_view(*previous).substr(0, at)));
    }
    std::string out = get_compact_prompt(custom_instructions, cut);
    if (cut)
        out += fmt::format("\n\n<previous-summary>\n{}\n</previous-summary>", *cut);
    out += fmt::format("\n\n<conversation_to_summarize original_messages=\"{}\" estimated_tokens=\"{}\">\n{}\n"
                       "</conversation_to_summarize>",
                       messages.size(), tokens, transcript);
    return out;
}

std::string format_compact_summary(std::string_view answer) {
    std::string text(answer);
    if (const auto open = text.find("<analysis>"), close = text.find("</analysis>");
        open != std::string::npos && close != std::string::npos) {
        if (close >= open)
            text = text.substr(0, open) + text.substr(close + std::string_view("</analysis>").size());
        else  // a closing tag before the opening one: drop the span between them with both tags
            text = text.substr(0, close) + text.substr(open + std::string_view("<analysis>").size());
    }
    if (const auto open = text.find("<summary>"); open != std::string::npos) {
        const auto inner = open + std::string_view("<summary>").size();
        if (const auto close = text.find("</summary>", inner); close != std::string::npos)
            text = fmt::format("{}Summary:\n{}{}", text.substr(0, open),
                               trim(std::string_view(text).substr(inner, close - inner)),
                               text.substr(close + std::string_view("</summary>").size()));
    }
    std::string out;
    bool previous_blank = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line = std::string_view(text).substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (is_blank(line)) {
            if (!previous_blank)
                out += "\n";
            previous_blank = true;
        } else {
            out += line;
            out += "\n";
            previous_blank = false;
        }
        start = end + 1;
    }
    return std::string(trim(out));
}

std::expected<std::string, RurevoError> validate_summary(std::string_view answer, std::optional<api::StopReason> stop,
                                                         std::uint64_t original_estimate) {
    if (stop && stop->kind == api::StopReason::Kind::MaxTokens)
        return std::unexpected(RurevoError::other("Compact summary was cut off at the output limit"));
    std::string summary = format_compact_summary(answer);
    if (is_blank(summary))
        return std::unexpected(RurevoError::other("Compact summary was empty"));
    if (text_tokens(summary) < original_estimate)
        return summary;
    return std::unexpected(RurevoError::other("Compact summary is not shorter than the messages it replaces"));
}

std::optional<std::string> extract_previous_summary(const std::vector<Message>& messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        const std::string text = it->get_all_text();
        const auto open = text.find(summary_open);
        const auto close = text.find(summary_close);
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        const auto inner = open + summary_open.size();
        if (close < inner)
            continue;
        auto found = trim(std::string_view(text).substr(inner, close - inner));
        if (!found.empty())
            return std::string(found);
    }
    return std::nullopt;
}

std::string summarised_notice(std::string_view summary, const std::vector<Message>& summarised) {
    return fmt::format("This session is being continued from a previous conversation that ran out of context. The "
                       "summary below covers the earlier portion of the conversation (originally {} messages, ~{} "
                       "tokens).\n\n<compact-summary>\n{}\n</compact-summary>",
                       summarised.size(), estimate_tokens_for_messages(summarised), summary);
}

namespace {

std::string fallback_notice(const std::vector<Message>& summarised) {
    std::string out = fmt::format(
        "This session is being continued from a previous conversation that ran out of context. The earlier portion "
        "of the conversation (originally {} messages, ~{} tokens) could not be summarised and was dropped.",
        summarised.size(), estimate_tokens_for_messages(summarised));
    if (auto previous = extract_previous_summary(summarised))
        out += fmt::format("\n\nSummary carried over from an earlier compaction:\n\n<compact-summary>\n{}\n"
                           "</compact-summary>",
                           *previous);
    return out;
}

}  // namespace

Message summary_message(std::string notice, const std::vector<Message>& summarised, std::size_t recent_user_budget) {
    std::vector<std::string> picked;
    std::size_t total = 0;
    for (auto it = summarised.rbegin(); it != summarised.rend() && picked.size() < 3; ++it) {
        if (it->role != Role::User || carries_tool_result(*it))
            continue;
        std::string text = it->get_all_text();
        if (is_blank(text) || text.find(summary_open) != std::string::npos || text.find(recent_open) != std::string::npos)
            continue;
        total += text.size();
        if (total > recent_user_budget)
            break;
        picked.push_back(std::move(text));
    }
    if (!picked.empty()) {
        notice += "\n\n<recent-user-messages>\nThe user's most recent messages from that portion, verbatim:";
        for (auto it = picked.rbegin(); it != picked.rend(); ++it) {
            notice += "\n\n---\n";
            notice += *it;
        }
        notice += "\n</recent-user-messages>";
    }
    Message out = Message::user_text(std::move(notice));
    out.uuid = rudevezivi::util::uuid_v4();
    return out;
}

namespace {

using Attempt = std::expected<SummaryAnswer, api::ProviderError>;

asio::awaitable<Attempt> request_summary_once(const api::LlmProvider& provider, api::ProviderRequest request) {
    auto opened = co_await provider.create_message_stream(std::move(request));
    if (!opened)
        co_return std::unexpected(std::move(opened).error());
    api::ProviderStream stream = std::move(*opened);
    SummaryAnswer answer;
    for (;;) {
        auto item = co_await stream->next();
        if (!item)
            break;
        if (!*item)
            co_return std::unexpected(std::move(*item).error());
        const api::StreamEvent& event = **item;
        if (const auto* delta = event.as<api::StreamEvent::TextDelta>()) {
            answer.text += delta->text;
        } else if (const auto* message_delta = event.as<api::StreamEvent::MessageDelta>()) {
            if (message_delta->stop_reason)
                answer.stop_reason = message_delta->stop_reason;
        } else if (event.is<api::StreamEvent::MessageStop>()) {
            co_return answer;
        } else if (const auto* error = event.as<api::StreamEvent::Error>()) {
            co_return std::unexpected(api::ProviderError{
                provider.id(), api::ProviderError::Other{std::nullopt,
                                                         fmt::format("{}: {}", error->error_type, error->message),
                                                         std::nullopt}});
        }
    }
    co_return std::unexpected(api::ProviderError{
        provider.id(), api::ProviderError::StreamError{"summary stream ended before completion", std::nullopt}});
}

}  // namespace

asio::awaitable<std::expected<SummaryAnswer, RurevoError>> request_summary(const api::LlmProvider& provider,
                                                                           std::string model, std::string system,
                                                                           std::string prompt, api::RetryConfig retry,
                                                                           std::uint32_t max_tokens) {
    api::ProviderRequest request;
    request.model = std::move(model);
    request.messages.push_back(Message::user_text(std::move(prompt)));
    request.system = api::SystemPrompt{std::move(system)};
    request.max_tokens = max_tokens;
    request.provider_options = nlohmann::json::object();
    bool retried = false;
    for (;;) {
        auto attempt = co_await request_summary_once(provider, request);
        if (attempt)
            co_return std::move(*attempt);
        const api::RetryClass verdict = api::retry::classify_provider_error(attempt.error());
        if (retried || retry.max_retries == 0 || verdict.kind == api::RetryClass::Kind::Fatal)
            co_return std::unexpected(std::move(attempt).error().into_rurevo());
        retried = true;
        const auto delay = retry.delay_for(
            1, verdict.kind == api::RetryClass::Kind::RetryAfter ? std::optional(verdict.after) : std::nullopt);
        co_await rudevezivi::runtime::sleep_for(std::chrono::duration_cast<rudevezivi::runtime::Clock::duration>(delay));
    }
}

asio::awaitable<std::expected<std::string, RurevoError>> generate_summary(const api::LlmProvider& provider,
                                                                          std::string model,
                                                                          const std::vector<Message>& messages,
                                                                          api::RetryConfig retry,
                                                                          std::optional<std::string> custom_instructions,
                                                                          std::uint32_t max_tokens) {
    const auto previous = extract_previous_summary(messages);
    const std::string prompt = summary_prompt(messages, previous, custom_instructions);
    const std::uint64_t original = estimate_tokens_for_messages(messages);
    for (int attempt = 1;; ++attempt) {
        auto answer = co_await request_summary(provider, model, std::string(summariser_system_prompt), prompt, retry,
                                               max_tokens);
        if (!answer)
            co_return std::unexpected(std::move(answer).error());
        auto valid = validate_summary(answer->text, answer->stop_reason, original);
        if (valid) {
            FileOps ops = extract_file_operations(messages);
            if (previous)
                ops.merge(parse_files_touched(*previous));
            if (!ops.empty())
                *valid += format_files_touched(ops);
            co_return std::move(*valid);
        }
        if (attempt >= 2)
            co_return std::unexpected(std::move(valid).error());
        spdlog::warn("Compaction summary failed; retrying attempt={} error={}", attempt, valid.error().to_string());
    }
}

asio::awaitable<std::expected<std::optional<Compaction>, RurevoError>> compact_conversation_for_window(
    std::optional<std::string> custom_instructions, const api::LlmProvider& provider, std::string model,
    const std::vector<Message>& messages, std::uint64_t window, api::RetryConfig retry,
    std::uint32_t max_summary_tokens, CompactionTrigger trigger) {
    const std::uint64_t keep_budget = std::min<std::uint64_t>(std::max<std::uint64_t>(window / 4, 1), 16000);
    const std::size_t recent_budget = static_cast<std::size_t>(std::min<std::uint64_t>((window / 16) * 3, 16000));
    const auto summary_size = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::clamp<std::uint64_t>(window / 8, 1, 20000), max_summary_tokens));
    const std::size_t split = compute_keep_split_index(messages, keep_budget);
    if (split == 0) {
        spdlog::debug("Whole conversation fits the keep-recent budget \xE2\x80\x93 keeping everything total={} "
                      "keep_recent_tokens={}",
                      messages.size(), keep_budget);
        co_return std::optional<Compaction>{};
    }
    spdlog::info("Compacting conversation (token-budget keep) total={} split_at={} keep_recent_tokens={} trigger={}",
                 messages.size(), split, keep_budget, trigger_name(trigger));
    const std::vector<Message> summarised(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(split));
    auto summary = co_await generate_summary(provider, std::move(model), summarised, retry,
                                             std::move(custom_instructions), summary_size);
    std::string notice;
    bool used = true;
    if (summary) {
        notice = summarised_notice(*summary, summarised);
    } else {
        if (trigger != CompactionTrigger::Overflow)
            co_return std::unexpected(std::move(summary).error());
        spdlog::warn("Summariser failed after a context-window error; keeping only the recent tail error={}",
                     summary.error().to_string());
        notice = fallback_notice(summarised);
        used = false;
    }
    Compaction out;
    out.messages.push_back(summary_message(std::move(notice), summarised, recent_budget));
    out.messages.insert(out.messages.end(), messages.begin() + static_cast<std::ptrdiff_t>(split), messages.end());
    out.record.trigger = trigger;
    out.record.summary_uuid = out.messages.front().uuid.value_or("");
    out.record.messages_before = messages.size();
    out.record.messages_after = out.messages.size();
    out.record.tokens_before = estimate_tokens_for_messages(messages);
    out.record.tokens_after = estimate_tokens_for_messages(out.messages);
    out.record.summarised = used;
    out.record.at = format_instant(std::chrono::system_clock::now());
    co_return std::optional<Compaction>(std::move(out));
}

void AutoCompactState::on_failure() {
    ++failures;
    if (failures > 2) {
        spdlog::warn("Auto-compact circuit breaker opened \xE2\x80\x93 disabling for this session failures={}", failures);
        disabled = true;
    }
}

namespace {

api::RetryConfig fixed_retry() {
    api::RetryConfig out;
    out.initial_delay = std::chrono::seconds(1);
    out.max_delay = std::chrono::seconds(60);
    out.multiplier = 2.0;
    out.max_retries = 5;
    return out;
}

std::uint64_t freed(std::uint64_t before, const std::vector<Message>& after) {
    const std::uint64_t now = estimate_tokens_for_messages(after);
    return now > before ? 0 : before - now;
}

}  // namespace

asio::awaitable<std::expected<CompactResult, RurevoError>> context_collapse(std::vector<Message> messages,
                                                                            const api::LlmProvider& provider,
                                                                            std::string model) {
    if (messages.empty())
        co_return CompactResult{};
    const std::uint64_t before = estimate_tokens_for_messages(messages);
    std::string prompt =
        "EMERGENCY CONTEXT COLLAPSE \xE2\x80\x94 the conversation is at critical capacity.\nProduce an ULTRA-SHORT "
        "(max 500 words) emergency summary that captures:\n1. The user's most recent explicit request.\n2. The single "
        "most important decision made so far.\n3. Any file names or code snippets that are ESSENTIAL to continue.\n4. "
        "What was being worked on immediately before this collapse.\nRespond with plain text only \xE2\x80\x94 no XML "
        "tags, no tool calls.\n\n<conversation>\n";
    for (const auto& message : messages) {
        const std::string text = message.get_all_text();
        if (!text.empty())
            prompt += fmt::format("{}: {}\n\n", message.role == Role::User ? "Human" : "Assistant", text);
    }
    prompt += "\n</conversation>";
    auto answer = co_await request_summary(
        provider, std::move(model),
        "You are a conversation summariser. Produce an emergency ultra-short summary as instructed. Plain text only.",
        std::move(prompt), fixed_retry(), 1000);
    if (!answer)
        co_return std::unexpected(std::move(answer).error());
    if (answer->text.empty())
        co_return std::unexpected(RurevoError::other("Context-collapse summary was empty"));
    CompactResult out;
    out.messages.push_back(Message::user_text(
        "[EMERGENCY CONTEXT COLLAPSE \xE2\x80\x94 conversation condensed to stay within limits]\n\n" + answer->text));
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->role == Role::User) {
            out.messages.push_back(*it);
            break;
        }
    }
    out.tokens_freed = freed(before, out.messages);
    co_return out;
}

asio::awaitable<std::expected<CompactResult, RurevoError>> reactive_compact(std::vector<Message> messages,
                                                                            const api::LlmProvider& provider,
                                                                            std::string model,
                                                                            rudevezivi::runtime::CancellationToken cancel) {
    if (cancel.is_cancelled())
        co_return std::unexpected(RurevoError(RurevoError::Cancelled{}));
    if (messages.empty())
        co_return CompactResult{};
    const std::uint64_t before = estimate_tokens_for_messages(messages);
    std::vector<Message> stripped = strip_images(messages);
    const std::size_t split = compute_keep_split_index(stripped, 16000);
    if (split == 0)
        co_return CompactResult{std::move(messages), 0};
    const std::vector<Message> older(stripped.begin(), stripped.begin() + static_cast<std::ptrdiff_t>(split));
    auto summary = co_await generate_summary(provider, std::move(model), older, fixed_retry(), std::nullopt, 20000);
    if (!summary)
        co_return std::unexpected(std::move(summary).error());
    CompactResult out;
    out.messages.push_back(summary_message(summarised_notice(*summary, older), older, 16000));
    out.messages.insert(out.messages.end(), stripped.begin() + static_cast<std::ptrdiff_t>(split), stripped.end());
    out.tokens_freed = freed(before, out.messages);
    co_return out;
}

}  // namespace radaviz::query::compact

namespace radaviz::query::compaction {

namespace asio = boost::asio;
using core::Message;
using core::RurevoError;

bool rurevo_error_is_overflow(const RurevoError& error) {
    if (error.is<RurevoError::ContextWindowExceeded>())
        return true;
    if (error.is<RurevoError::RateLimitExceeded>())
        return false;
    if (api::retry::classify_rurevo_error(error).kind != api::RetryClass::Kind::Fatal)
        return false;
    return api::error_handling::is_context_overflow(error.to_string());
}

bool provider_error_is_overflow(const api::ProviderError& error) {
    if (error.is<api::ProviderError::ContextOverflow>())
        return true;
    if (error.is<api::ProviderError::RateLimited>())
        return false;
    return api::error_handling::is_context_overflow(error.to_string());
}

std::shared_ptr<const api::LlmProvider> anthropic_summariser(const api::AnthropicClient& client) {
    return std::make_shared<api::AnthropicProvider>(std::make_shared<const api::AnthropicClient>(client.clone()));
}

void apply_compaction(std::vector<Message>& messages, compact::Compaction compaction,
                      const std::optional<EventSender>& tx) {
    compact::CompactionFacts record = std::move(compaction.record);
    // The summarised head of the old list moves into the record; nothing is copied.
    core::history::CompactionRecord counts;
    counts.messages_before = record.messages_before;
    counts.messages_after = record.messages_after;
    core::history::apply_compaction(messages, std::move(compaction.messages), counts);
    record.replaced = std::move(counts.replaced);
    if (!tx)
        return;
    std::optional<EventSender> sender = tx;  // copies share the channel
    (void)sender->try_send(QueryEvent{QueryEvent::Status{fmt::format(
        "{}: ~{} \xE2\x86\x92 ~{} tokens.", record.summarised ? "Context compacted" : "Context trimmed without summary",
        record.tokens_before, record.tokens_after)}});
    (void)sender->try_send(
        QueryEvent{QueryEvent::Compaction{CompactionRecord{nlohmann::json::parse(record.to_json().dump())}}});
}

asio::awaitable<bool> compact_before_request(std::vector<Message>& messages, const api::AnthropicClient& client,
                                             std::string model, const route::ProviderRoute* route,
                                             std::uint64_t estimated_tokens, std::uint64_t window,
                                             std::optional<EventSender> tx, api::RetryConfig retry,
                                             compact::AutoCompactState& state,
                                             rudevezivi::runtime::CancellationToken cancel,
                                             const radaviz::tools::ToolContext& ctx, std::uint32_t max_tokens) {
    const std::uint64_t threshold =
        compact::auto_compact_threshold_with_fraction(window, max_tokens, ctx.config.compact_threshold);
    const bool reactive = core::feature_gates::is_feature_enabled("reactive_compact");
    bool collapse = false;
    if (reactive) {
        const double limit = static_cast<double>(window) * 0.97;
        const std::uint64_t at = limit >= 1.8446744073709552e19 ? std::numeric_limits<std::uint64_t>::max()
                                                                : static_cast<std::uint64_t>(limit);
        collapse = window != 0 && estimated_tokens >= at;
        if (!collapse && estimated_tokens < threshold)
            co_return false;
    } else {
        if (state.disabled || estimated_tokens < threshold)
            co_return false;
    }
    // The summariser: the route's provider object, or the run's client.
    std::shared_ptr<const api::LlmProvider> provider;
    std::string endpoint_model;
    if (route != nullptr && route->use_provider) {
        if (!route->provider)
            co_return false;
        provider = route->provider;
        endpoint_model = route->model;
    } else {
        provider = anthropic_summariser(client);
        endpoint_model = std::move(model);
    }
    co_await runner::pre_compact(ctx);
    auto status = [&tx](std::string text) {
        if (tx)
            (void)tx->try_send(QueryEvent{QueryEvent::Status{std::move(text)}});
    };
    if (reactive) {
        std::expected<compact::CompactResult, RurevoError> result = std::unexpected(RurevoError::other("unset"));
        if (collapse) {
            status("Compacting context... (emergency collapse)");
            result = co_await compact::context_collapse(messages, *provider, endpoint_model);
        } else {
            status("Compacting context...");
            result = co_await compact::reactive_compact(messages, *provider, endpoint_model, cancel);
        }
        if (!result) {
            spdlog::warn("Reactive compact failed; conversation preserved error={}", result.error().to_string());
            co_return false;
        }
        spdlog::info("Reactive compact complete tokens_freed={} collapse={}", result->tokens_freed, collapse);
        messages = std::move(result->messages);
        co_return true;
    }
    status("Compacting context...");
    spdlog::info("Auto-compact triggered input_tokens={} model={} compaction_count={}", estimated_tokens,
                 endpoint_model, state.compaction_count);
    auto result = co_await compact::compact_conversation_for_window(
        std::nullopt, *provider, endpoint_model, messages, window, retry, compact::summary_token_budget(max_tokens),
        compact::CompactionTrigger::Threshold);
    if (!result) {
        spdlog::warn("Auto-compact failed error={}", result.error().to_string());
        state.on_failure();
        co_return false;
    }
    if (!*result)
        co_return false;
    ++state.compaction_count;
    state.failures = 0;
    spdlog::info("Auto-compact complete original_count={} new_count={}", messages.size(), (*result)->messages.size());
    apply_compaction(messages, std::move(**result), tx);
    co_return true;
}

asio::awaitable<bool> compact_after_overflow(std::vector<Message>& messages, const api::LlmProvider& summariser,
                                             std::string model, api::RetryConfig retry,
                                             const radaviz::tools::ToolContext& ctx, std::uint64_t window,
                                             std::optional<EventSender> tx, std::uint32_t max_tokens) {
    co_await runner::pre_compact(ctx);
    if (tx)
        (void)tx->try_send(QueryEvent{QueryEvent::Status{"Context window exceeded \xE2\x80\x94 compacting and retrying\xE2\x80\xA6"}});
    const std::uint32_t summary_size = compact::summary_token_budget(max_tokens);
    auto result = co_await compact::compact_conversation_for_window(std::nullopt, summariser, std::move(model),
                                                                    messages, window, retry, summary_size,
                                                                    compact::CompactionTrigger::Overflow);
    if (!result) {
        spdlog::warn("Compaction after a context-window error failed error={}", result.error().to_string());
        co_return false;
    }
    if (!*result) {
        spdlog::warn("Context-window error but nothing to compact; surfacing the error");
        co_return false;
    }
    spdlog::info("Compacted after a context-window error; retrying the request before={} after={}", messages.size(),
                 (*result)->messages.size());
    apply_compaction(messages, std::move(**result), tx);
    co_return true;
}

}  // namespace radaviz::query::compaction

#include "chat/session_text.hpp"

#include "agent_tools/publish_tool.hpp"
#include "publish/session_registry.hpp"
#include "services/logging.hpp"
#include "util/json.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>

namespace rudevezivi::chat {
namespace {

namespace logging = services::logging;
constexpr std::string_view kTarget = "rudevezivi::radaviz_session";

std::string trim(std::string_view text) {
    const auto* ws = " \t\r\n\v\f";
    auto begin = text.find_first_not_of(ws);
    if (begin == std::string_view::npos)
        return {};
    return std::string(text.substr(begin, text.find_last_not_of(ws) - begin + 1));
}

std::size_t code_points(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        n += (c & 0xC0) != 0x80;
    return n;
}

std::string first_code_points(std::string_view text, std::size_t count) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (n == count)
                return std::string(text.substr(0, i));
            ++n;
        }
    }
    return std::string(text);
}

std::mutex status_mutex;
std::map<std::string, std::string> status_texts;
std::mutex progress_mutex;
std::map<std::string, ProgressReporter> progress;
std::mutex cancel_mutex;
std::map<std::string, runtime::CancellationToken> cancel_tokens;
// Forwards a session's cancellation to the publish engine's own registry.
std::map<std::string, runtime::CancellationRegistration> cancel_forwards;

}  // namespace

std::string summarize_tool_action(std::string_view tool_name, std::string_view input_json) {
    if (tool_name == "PublishToPlatform")
        if (auto summary = publish_to_platform::summarize_publish_targets(input_json))
            return *summary;
    if (tool_name == "Bash") {
        auto input = util::parse_json(input_json);
        if (input && input->is_object()) {
            auto it = input->find("command");
            if (it != input->end() && it->is_string()) {
                auto command = trim(it->get<std::string>());
                if (!command.empty()) {
                    auto line = std::string_view(command).substr(0, command.find('\n'));
                    if (line.ends_with('\r'))
                        line.remove_suffix(1);
                    auto first = trim(line);
                    if (code_points(first) >= 81)
                        return first_code_points(first, 80) + "\xE2\x80\xA6";
                    return first;
                }
            }
        }
    }
    return fmt::format("Using {}", tool_name);
}

std::string compose_runtime_text(std::string_view text, std::optional<std::string_view> note) {
    auto trimmed_note = note ? trim(*note) : std::string();
    if (trimmed_note.empty())
        return std::string(text);
    if (trim(text).empty())
        return trimmed_note;
    return fmt::format("{}\n\n{}", trimmed_note, text);
}

std::size_t drop_dangling_tool_use(std::vector<radaviz::core::Message>& messages) {
    using radaviz::core::ContentBlock;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto& message = messages[i];
        if (message.role != radaviz::core::Role::Assistant)
            continue;
        std::vector<std::string> ids;
        for (const auto& use : message.get_tool_use_blocks())
            if (const auto* block = use.get().as<ContentBlock::ToolUse>())
                ids.push_back(block->id);
        if (ids.empty())
            continue;
        bool dangling = i + 1 >= messages.size() || messages[i + 1].role == radaviz::core::Role::Assistant;
        if (!dangling) {
            std::set<std::string> answered;
            for (const auto& block : messages[i + 1].content_blocks())
                if (const auto* result = block.as<ContentBlock::ToolResult>())
                    answered.insert(result->tool_use_id);
            for (const auto& id : ids)
                dangling = dangling || !answered.contains(id);
        }
        if (dangling) {
            const auto removed = messages.size() - i;
            messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(i), messages.end());
            return removed;
        }
    }
    return 0;
}

bool is_dangling_tool_use_error(std::string_view error) {
    return error.find("tool_use") != std::string_view::npos && error.find("tool_result") != std::string_view::npos;
}

std::string collect_final_text_from_message(const radaviz::core::Message& message) {
    std::string text;
    bool first = true;
    for (const auto& block : message.content_blocks()) {
        if (const auto* t = block.as<radaviz::core::ContentBlock::Text>()) {
            if (!first)
                text += "\n";
            text += t->text;
            first = false;
        }
    }
    return trim(text);
}

void set_session_status_text(const std::string& session_id, std::string text) {
    std::lock_guard lock(status_mutex);
    status_texts[session_id] = std::move(text);
}

void clear_session_status_text(const std::string& session_id) {
    std::lock_guard lock(status_mutex);
    status_texts.erase(session_id);
}

std::optional<std::string> session_status_text(const std::string& session_id) {
    std::lock_guard lock(status_mutex);
    auto it = status_texts.find(session_id);
    return it == status_texts.end() ? std::nullopt : std::optional<std::string>(it->second);
}

void register_session_progress(const std::string& session_id, ProgressReporter reporter) {
    std::lock_guard lock(progress_mutex);
    // The publish engine and the application's tools report through their own registry.
    session_progress_registry::set_reporter(session_id, [reporter](const std::string& text) {
        if (reporter && *reporter)
            (*reporter)(text);
    });
    progress[session_id] = std::move(reporter);
    logging::info(kTarget, "[SessionProgress] register reporter session_id={}", session_id);
}

void report_session_progress(const std::string& session_id, std::string message) {
    ProgressReporter reporter;
    {
        std::lock_guard lock(progress_mutex);
        if (auto it = progress.find(session_id); it != progress.end())
            reporter = it->second;
    }
    if (!reporter || !*reporter) {
        logging::debug(kTarget, "[SessionProgress] no reporter for session_id={}, dropping: {}", session_id, message);
        return;
    }
    logging::debug(kTarget, "[SessionProgress] report session_id={} msg={}", session_id, message);
    (*reporter)(std::move(message));
}

void remove_session_progress(const std::string& session_id) {
    std::lock_guard lock(progress_mutex);
    progress.erase(session_id);
    session_progress_registry::remove_reporter(session_id);
    logging::info(kTarget, "[SessionProgress] remove reporter session_id={}", session_id);
}

void register_session_cancel_token(const std::string& session_id, runtime::CancellationToken token) {
    std::lock_guard lock(cancel_mutex);
    // Uploads and other long work of the publish engine watch their own registry.
    session_cancel_registry::register_session(session_id);
    cancel_forwards.insert_or_assign(session_id,
                                     token.on_cancel([session_id] { session_cancel_registry::cancel_session(session_id); }));
    cancel_tokens.insert_or_assign(session_id, std::move(token));
}

void remove_session_cancel_token(const std::string& session_id) {
    std::lock_guard lock(cancel_mutex);
    cancel_forwards.erase(session_id);
    cancel_tokens.erase(session_id);
    session_cancel_registry::remove_session(session_id);
}

bool is_session_cancelled(const std::string& session_id) {
    std::lock_guard lock(cancel_mutex);
    auto it = cancel_tokens.find(session_id);
    return it != cancel_tokens.end() && it->second.is_cancelled();
}

}  // namespace rudevezivi::chat

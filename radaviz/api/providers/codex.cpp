#include "radaviz/api/providers/codex.hpp"

#include "radaviz/api/error_handling.hpp"
#include "radaviz/api/protocol/responses.hpp"
#include "radaviz/api/retry.hpp"
#include "radaviz/core/account_profiles.hpp"
#include "radaviz/core/json_reader.hpp"
#include "runtime/channel.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <shared_mutex>

namespace radaviz::api {

using nlohmann::json;
namespace net = rudevezivi::net;

namespace {

const json* member(const json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const json* pointer(const json& root, const char* path) {
    const json::json_pointer at(path);
    if (!root.contains(at))
        return nullptr;
    return &root.at(at);
}

std::uint64_t now_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

bool expiring(const core::CodexTokens& tokens) {
    const auto expiry = tokens.access_token_expiry();
    if (!expiry)
        return false;
    const std::uint64_t now = now_seconds();
    const std::uint64_t limit = now > std::numeric_limits<std::uint64_t>::max() - 300 ? std::numeric_limits<std::uint64_t>::max()
                                                                                       : now + 300;
    return *expiry <= limit;
}

std::optional<std::string> env_nonempty(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

std::string without_trailing_slash(std::string text) {
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return text;
}

ProviderError other(const ProviderId& provider, std::string message, std::optional<std::uint16_t> status = {},
                    std::optional<std::string> body = {}) {
    return {provider, ProviderError::Other{status, std::move(message), std::move(body)}};
}

// A lock that a coroutine waits for without blocking its thread.
class AsyncLock {
public:
    class Guard {
    public:
        explicit Guard(AsyncLock* lock) : lock_(lock) {}
        Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (lock_ != nullptr)
                (void)lock_->slot_.try_receive();
        }

    private:
        AsyncLock* lock_;
    };
    boost::asio::awaitable<Guard> lock() {
        (void)co_await slot_.send(0);
        co_return Guard(this);
    }

private:
    rudevezivi::runtime::Channel<char> slot_{1};
};

// One Codex token refresh at a time in the process.
AsyncLock& refresh_lock() {
    static AsyncLock lock;
    return lock;
}

// The automatic catalog load: once per process, concurrent first callers wait for it.
struct CatalogHydration {
    AsyncLock lock;
    std::atomic<bool> done{false};
};
CatalogHydration& catalog_hydration() {
    static CatalogHydration cell;
    return cell;
}

struct LiveCatalog {
    std::shared_mutex mutex;
    std::optional<std::vector<codex::CodexCatalogModel>> models;
};
LiveCatalog& live_catalog() {
    static LiveCatalog catalog;
    return catalog;
}

std::optional<std::string> optional_text(const json& value, bool& ok) {
    if (value.is_null())
        return std::nullopt;
    if (!value.is_string()) {
        ok = false;
        return std::nullopt;
    }
    return value.get<std::string>();
}

std::optional<std::uint64_t> optional_count(const json& value, bool& ok) {
    if (value.is_null())
        return std::nullopt;
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    ok = false;
    return std::nullopt;
}

std::optional<codex::CodexReasoningLevel> read_level(const json& value) {
    codex::CodexReasoningLevel level;
    if (value.is_array()) {
        if (value.size() > 1 || (value.size() == 1 && !value[0].is_string()))
            return std::nullopt;
        if (value.size() == 1)
            level.effort = value[0].get<std::string>();
        return level;
    }
    if (!value.is_object())
        return std::nullopt;
    if (const json* effort = member(value, "effort")) {
        if (!effort->is_string())
            return std::nullopt;
        level.effort = effort->get<std::string>();
    }
    return level;
}

// Whether an object of this value (itself, or an object inside it) names a key twice.
bool has_duplicate_key(const core::json::Node& node) {
    if (node.is_object()) {
        std::set<std::string_view> seen;
        for (const auto& key : node.keys)
            if (!seen.insert(key).second)
                return true;
    }
    return std::any_of(node.items.begin(), node.items.end(), [](const core::json::Node& item) { return has_duplicate_key(item); });
}

// The catalog entries of `document` without those written with a key twice in the answer text.
json without_duplicate_entries(json document, std::string_view text) {
    auto tree = core::json::parse(text);
    json* models = document.is_object() && document.contains("models") ? &document["models"] : nullptr;
    if (!tree || models == nullptr || !models->is_array())
        return document;
    const core::json::Node* listed = tree->find("models");
    if (listed == nullptr || !listed->is_array() || listed->items.size() != models->size())
        return document;
    json kept = json::array();
    for (std::size_t i = 0; i < listed->items.size(); ++i)
        if (!has_duplicate_key(listed->items[i]))
            kept.push_back(std::move((*models)[i]));
    *models = std::move(kept);
    return document;
}

}  // namespace

namespace codex {

// ---- settings, catalog ---------------------------------------------------------------------------

Endpoints Endpoints::from_env() {
    Endpoints out;
    out.responses_url = without_trailing_slash(env_nonempty("RADAVIZ_CODEX_BASE_URL").value_or("https://chatgpt.com")) +
                        "/backend-api/codex/responses";
    out.token_url = without_trailing_slash(env_nonempty("RADAVIZ_CODEX_AUTH_URL").value_or("https://auth.openai.com")) +
                    "/oauth/token";
    out.client_id = env_nonempty("RADAVIZ_CODEX_CLIENT_ID").value_or("app_EMoamEEZ73f0CkXaXp7hrann");
    return out;
}

std::optional<CodexCatalogModel> CodexCatalogModel::read(const json& value) {
    CodexCatalogModel model;
    bool ok = true;
    auto assign = [&](std::size_t field, const json& v) {
        switch (field) {
        case 0:
            if (v.is_string())
                model.slug = v.get<std::string>();
            else
                ok = false;
            break;
        case 1:
            model.display_name = optional_text(v, ok);
            break;
        case 2:
            model.context_window = optional_count(v, ok);
            break;
        case 3:
            model.priority = optional_count(v, ok);
            break;
        case 4:
            if (v.is_boolean())
                model.supported_in_api = v.get<bool>();
            else
                ok = false;
            break;
        case 5:
            model.visibility = optional_text(v, ok);
            break;
        case 6:
            if (v.is_boolean())
                model.use_responses_lite = v.get<bool>();
            else
                ok = false;
            break;
        case 7:
            if (!v.is_array()) {
                ok = false;
                break;
            }
            for (const json& level : v) {
                auto read = read_level(level);
                if (!read) {
                    ok = false;
                    break;
                }
                model.supported_reasoning_levels.push_back(std::move(*read));
            }
            break;
        default:
            break;
        }
    };
    static constexpr std::string_view names[] = {"slug",       "display_name", "context_window",     "priority",
                                                 "supported_in_api", "visibility", "use_responses_lite", "supported_reasoning_levels"};
    if (value.is_array()) {
        if (value.size() > std::size(names))
            return std::nullopt;
        for (std::size_t i = 0; i < value.size(); ++i)
            assign(i, value[i]);
    } else if (value.is_object()) {
        for (std::size_t i = 0; i < std::size(names); ++i)
            if (const json* v = member(value, names[i]))
                assign(i, *v);
    } else {
        return std::nullopt;
    }
    if (!ok)
        return std::nullopt;
    return model;
}

bool CodexCatalogModel::is_listed() const {
    return supported_in_api && visibility == std::optional<std::string>("list") && !use_responses_lite;
}

std::vector<CodexCatalogModel> parse_codex_catalog(const json& document) {
    std::vector<CodexCatalogModel> out;
    const json* models = member(document, "models");
    if (models == nullptr || !models->is_array())
        return out;
    for (const json& entry : *models)
        if (auto model = CodexCatalogModel::read(entry); model && model->is_listed())
            out.push_back(std::move(*model));
    return out;
}

void set_live_catalog(std::vector<CodexCatalogModel> models) {
    auto& catalog = live_catalog();
    std::unique_lock lock(catalog.mutex);
    catalog.models = std::move(models);
}

std::optional<CodexCatalogModel> codex_catalog_lookup(std::string_view model) {
    const auto slash = model.rfind('/');
    const std::string_view key = slash == std::string_view::npos ? model : model.substr(slash + 1);
    auto& catalog = live_catalog();
    std::shared_lock lock(catalog.mutex);
    if (!catalog.models)
        return std::nullopt;
    for (const auto& entry : *catalog.models)
        if (entry.slug == key)
            return entry;
    return std::nullopt;
}

std::string catalog_url(std::string_view responses_url) {
    std::string base(responses_url);
    while (base.ends_with("responses"))
        base.resize(base.size() - 9);
    base = without_trailing_slash(std::move(base));
    return fmt::format("{}/models?client_version={}", base, catalog_client_version);
}

bool is_permanent_refresh_failure(std::uint16_t status, std::string_view text) {
    const json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded())
        return status == 401;
    if (status == 401)
        return true;
    const json* code = pointer(parsed, "/error/code");
    if (code == nullptr)
        code = member(parsed, "error");
    if (code == nullptr)
        code = member(parsed, "code");
    if (code == nullptr || !code->is_string())
        return false;
    std::string lower = code->get<std::string>();
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "invalid_grant" || lower == "refresh_token_expired" || lower == "refresh_token_reused" ||
           lower == "refresh_token_invalidated";
}

std::string custom_tool_name(std::string_view name) { return name == "apply_patch" ? "ApplyPatch" : std::string(name); }

std::string extract_stream_error_message(const json& payload) {
    for (const char* path : {"/error/message", "/response/error/message", "/message"})
        if (const json* found = pointer(payload, path); found != nullptr && found->is_string())
            return found->get<std::string>();
    return payload.dump();
}

const std::string_view patch_grammar =
    "start: begin_patch hunk+ end_patch\n"
    "begin_patch: \"*** Begin Patch\" LF\n"
    "end_patch: \"*** End Patch\" LF?\n"
    "\n"
    "hunk: add_hunk | delete_hunk | update_hunk\n"
    "add_hunk: \"*** Add File: \" filename LF add_line+\n"
    "delete_hunk: \"*** Delete File: \" filename LF\n"
    "update_hunk: \"*** Update File: \" filename LF change_move? change?\n"
    "\n"
    "filename: /(.+)/\n"
    "add_line: \"+\" /(.*)/ LF -> line\n"
    "\n"
    "change_move: \"*** Move to: \" filename LF\n"
    "change: (change_context | change_line)+ eof_line?\n"
    "change_context: (\"@@\" | \"@@ \" /(.+)/) LF\n"
    "change_line: (\"+\" | \"-\" | \" \") /(.*)/ LF\n"
    "eof_line: \"*** End of File\" LF\n"
    "\n"
    "%import common.LF\n";

// ---- the event stream ------------------------------------------------------------------------------

namespace {

std::size_t output_index(const json& payload) {
    return static_cast<std::size_t>(vendor_http::count_member(payload, "output_index"));
}

std::string delta_of(const json& payload) { return vendor_http::string_or(payload, "delta", ""); }

UsageInfo usage_of(const json& response, bool with_cache) {
    UsageInfo usage;
    if (const json* u = member(response, "usage")) {
        usage.input_tokens = vendor_http::count_member(*u, "input_tokens");
        usage.output_tokens = vendor_http::count_member(*u, "output_tokens");
        if (with_cache)
            if (const json* details = member(*u, "input_tokens_details"))
                usage.cache_read_input_tokens = vendor_http::count_member(*details, "cached_tokens");
    }
    return usage;
}

StopReason stop_of(const json& response, bool saw_tool_call) {
    using K = StopReason::Kind;
    if (saw_tool_call)
        return {K::ToolUse, {}};
    const json* details = member(response, "incomplete_details");
    const std::string reason = details ? vendor_http::string_or(*details, "reason", "") : std::string();
    if (reason == "max_output_tokens")
        return {K::MaxTokens, {}};
    if (reason == "content_filter")
        return {K::ContentFiltered, {}};
    if (!reason.empty())
        return StopReason::of_other(reason);
    return {K::EndTurn, {}};
}

std::string call_id_of(const json& item, bool call_id_key_wins) {
    if (call_id_key_wins) {
        if (const json* id = member(item, "call_id"))
            return id->is_string() ? id->get<std::string>() : std::string();
        return vendor_http::string_or(item, "id", "");
    }
    if (const json* id = member(item, "call_id"); id != nullptr && id->is_string())
        return id->get<std::string>();
    return vendor_http::string_or(item, "id", "");
}

}  // namespace

SseDecoder::SseDecoder(ProviderId provider, std::optional<StreamEvent> first)
    : provider_(std::move(provider)), first_(std::move(first)) {}

void SseDecoder::ensure_started(Items& out) {
    if (started_)
        return;
    out.emplace_back(StreamEvent{StreamEvent::MessageStart{message_id_, model_, UsageInfo{}}});
    started_ = true;
}

void SseDecoder::open(std::set<std::size_t>& set, std::size_t index, ContentBlock block, Items& out) {
    if (set.insert(index).second)
        out.emplace_back(StreamEvent{StreamEvent::ContentBlockStart{index, std::move(block)}});
}

bool SseDecoder::fail(std::string message, std::optional<std::string> raw, Items& out) {
    out.emplace_back(std::unexpected(ProviderError{provider_, ProviderError::StreamError{std::move(message), std::move(raw)}}));
    ended_ = true;
    return true;
}

bool SseDecoder::feed(std::string_view bytes, Items& out) {
    if (first_) {
        out.emplace_back(std::move(*first_));
        first_.reset();
    }
    lines_.push_lines(bytes, [&](std::string_view line) {
        if (!ended_)
            ended_ = handle_line(line, out);
    });
    return ended_;
}

void SseDecoder::finish(Items& out) {
    if (first_) {
        out.emplace_back(std::move(*first_));
        first_.reset();
    }
    if (!ended_ && !completed_)
        fail("Codex stream ended before response.completed", std::nullopt, out);
}

bool SseDecoder::handle_line(std::string_view line, Items& out) {
    while (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    if (line.empty()) {
        if (data_.empty()) {
            event_.clear();
            return false;
        }
        std::string joined;
        for (std::size_t i = 0; i < data_.size(); ++i) {
            if (i > 0)
                joined += '\n';
            joined += data_[i];
        }
        data_.clear();
        std::string_view text = joined;
        while (!text.empty() && is_space(text.front()))
            text.remove_prefix(1);
        while (!text.empty() && is_space(text.back()))
            text.remove_suffix(1);
        if (text.empty() || text == "[DONE]") {
            event_.clear();
            return false;
        }
        const bool end = dispatch(event_, std::string(text), out);
        event_.clear();
        return end;
    }
    if (line.starts_with("event:")) {
        std::string_view name = line.substr(6);
        while (!name.empty() && is_space(name.front()))
            name.remove_prefix(1);
        while (!name.empty() && is_space(name.back()))
            name.remove_suffix(1);
        event_ = std::string(name);
    } else if (line.starts_with("data:")) {
        std::string_view value = line.substr(5);
        while (!value.empty() && is_space(value.front()))
            value.remove_prefix(1);
        data_.emplace_back(value);
    }
    return false;
}

bool SseDecoder::dispatch(const std::string& event, const std::string& text, Items& out) {
    json payload;
    try {
        payload = json::parse(text);
    } catch (const json::exception& error) {
        return fail(std::string("Failed to parse Codex stream JSON: ") + error.what(), text, out);
    }
    const std::string type = !event.empty() ? event : vendor_http::string_or(payload, "type", "");
    const std::size_t index = output_index(payload);
    if (type == "response.created" || type == "response.in_progress") {
        const json* response = member(payload, "response");
        if (response == nullptr)
            return false;
        message_id_ = vendor_http::string_or(*response, "id", message_id_);
        model_ = vendor_http::string_or(*response, "model", model_);
        ensure_started(out);
    } else if (type == "response.output_item.added") {
        const json* item = member(payload, "item");
        if (item == nullptr)
            return false;
        const std::string item_type = vendor_http::string_or(*item, "type", "");
        if (item_type == "message") {
            message_id_ = vendor_http::string_or(*item, "id", message_id_);
            ensure_started(out);
        } else if (item_type == "function_call") {
            saw_tool_call_ = true;
            ContentBlock::ToolUse tool{call_id_of(*item, true), vendor_http::string_or(*item, "name", ""), json::object(),
                                       std::nullopt};
            open(open_blocks_, index, ContentBlock(std::move(tool)), out);
        } else if (item_type == "custom_tool_call") {
            saw_tool_call_ = true;
            custom_inputs_[index] = "";
            ContentBlock::ToolUse tool{call_id_of(*item, false), custom_tool_name(vendor_http::string_or(*item, "name", "")),
                                       json::object(), std::nullopt};
            open(open_blocks_, index, ContentBlock(std::move(tool)), out);
        }
    } else if (type == "response.content_part.added") {
        const json* part = member(payload, "part");
        const std::string part_type = part ? vendor_http::string_or(*part, "type", "") : std::string();
        if (part_type == "text" || part_type == "output_text") {
            ensure_started(out);
            open(open_blocks_, index, ContentBlock::text_block(""), out);
        }
    } else if (type == "response.output_text.delta") {
        ensure_started(out);
        open(open_blocks_, index, ContentBlock::text_block(""), out);
        if (const std::string delta = delta_of(payload); !delta.empty())
            out.emplace_back(StreamEvent{StreamEvent::TextDelta{index, delta}});
    } else if (type == "response.function_call_arguments.delta") {
        if (const std::string delta = delta_of(payload); !delta.empty())
            out.emplace_back(StreamEvent{StreamEvent::InputJsonDelta{index, delta}});
    } else if (type == "response.custom_tool_call_input.delta") {
        const json* delta = member(payload, "delta");
        if (auto it = custom_inputs_.find(index); it != custom_inputs_.end() && delta != nullptr && delta->is_string())
            it->second += delta->get<std::string>();
    } else if (type == "response.reasoning_summary_part.added") {
        const json* summary_index = member(payload, "summary_index");
        const bool later = summary_index != nullptr && summary_index->is_number_integer() &&
                           summary_index->get<std::int64_t>() >= 1;
        if (later) {
            open(open_reasoning_, index, ContentBlock(ContentBlock::Thinking{"", ""}), out);
            reasoning_text_[index] += "\n\n";
            out.emplace_back(StreamEvent{StreamEvent::ThinkingDelta{index, "\n\n"}});
        }
    } else if (type == "response.reasoning_summary_text.delta") {
        ensure_started(out);
        open(open_reasoning_, index, ContentBlock(ContentBlock::Thinking{"", ""}), out);
        if (const std::string delta = delta_of(payload); !delta.empty()) {
            reasoning_text_[index] += delta;
            out.emplace_back(StreamEvent{StreamEvent::ThinkingDelta{index, delta}});
        }
    } else if (type == "response.output_item.done") {
        const json* item = member(payload, "item");
        if (auto it = custom_inputs_.find(index); it != custom_inputs_.end()) {
            std::string patch = item != nullptr ? vendor_http::string_or(*item, "input", it->second) : it->second;
            if (item != nullptr && member(*item, "input") != nullptr && !member(*item, "input")->is_string())
                patch = it->second;
            custom_inputs_.erase(it);
            if (open_blocks_.contains(index))
                out.emplace_back(StreamEvent{StreamEvent::InputJsonDelta{index, json{{"patch", patch}}.dump()}});
        }
        if (open_blocks_.erase(index) > 0)
            out.emplace_back(StreamEvent{StreamEvent::ContentBlockStop{index}});
        const std::string item_type = item ? vendor_http::string_or(*item, "type", "") : std::string();
        if (item_type == "reasoning" && open_reasoning_.erase(index) > 0)
            out.emplace_back(StreamEvent{StreamEvent::ContentBlockStop{index}});
        if (item_type == "reasoning") {
            ContentBlock block = responses_reasoning_block(*item, core::ResponsesReasoningProvider::Codex);
            auto* reasoning = block.as<ContentBlock::ResponsesReasoning>();
            if (reasoning != nullptr && reasoning->summary.empty()) {
                if (auto text = reasoning_text_.find(index); text != reasoning_text_.end()) {
                    reasoning->summary = std::move(text->second);
                    reasoning_text_.erase(text);
                }
            }
            out.emplace_back(StreamEvent{StreamEvent::ContentBlockStart{index, std::move(block)}});
            out.emplace_back(StreamEvent{StreamEvent::ContentBlockStop{index}});
        }
    } else if (type == "response.completed") {
        const json* response = member(payload, "response");
        if (response == nullptr)
            return false;
        message_id_ = vendor_http::string_or(*response, "id", message_id_);
        model_ = vendor_http::string_or(*response, "model", model_);
        ensure_started(out);
        if (const json* output = member(*response, "output"); output != nullptr && output->is_array())
            for (std::size_t p = 0; p < output->size(); ++p) {
                const json& item = (*output)[p];
                if (vendor_http::string_or(item, "type", "") != "reasoning")
                    continue;
                ContentBlock block = responses_reasoning_block(item, core::ResponsesReasoningProvider::Codex);
                auto* reasoning = block.as<ContentBlock::ResponsesReasoning>();
                if (reasoning != nullptr && reasoning->summary.empty())
                    if (auto text = reasoning_text_.find(p); text != reasoning_text_.end())
                        reasoning->summary = text->second;
                out.emplace_back(StreamEvent{StreamEvent::ContentBlockStart{p, std::move(block)}});
            }
        for (std::size_t i : open_reasoning_)
            out.emplace_back(StreamEvent{StreamEvent::ContentBlockStop{i}});
        open_reasoning_.clear();
        for (std::size_t i : open_blocks_)
            out.emplace_back(StreamEvent{StreamEvent::ContentBlockStop{i}});
        open_blocks_.clear();
        out.emplace_back(StreamEvent{StreamEvent::MessageDelta{stop_of(*response, saw_tool_call_), usage_of(*response, true)}});
        out.emplace_back(StreamEvent{StreamEvent::MessageStop{}});
        completed_ = true;
        return true;
    } else if (type == "error" || type == "response.error" || type == "response.failed") {
        return fail(extract_stream_error_message(payload), text, out);
    }
    return false;
}

}  // namespace codex

// ---- the provider: tokens ------------------------------------------------------------------------

CodexProvider::CodexProvider(core::CodexTokens tokens, codex::Endpoints endpoints)
    : endpoints_(std::move(endpoints)), client_(chat_http::Client::make()), cell_(std::make_shared<TokenCell>()) {
    if (!tokens.account_id)
        tokens.account_id = core::accounts::jwt_identity(tokens.access_token).account_id;
    cell_->tokens = std::move(tokens);
}

std::optional<CodexProvider> CodexProvider::from_stored() {
    auto tokens = core::oauth_config::get_codex_tokens();
    if (!tokens || tokens->access_token.empty())
        return std::nullopt;
    return CodexProvider(std::move(*tokens));
}

ProviderCapabilities CodexProvider::capabilities() const {
    return ProviderCapabilities{true, true, false, false, false, false, false, false, false, ApiFamily::OpenAi};
}

CodexProvider::TokenState CodexProvider::token_state() const {
    std::lock_guard lock(cell_->mutex);
    return TokenState{cell_->tokens.access_token, expiring(cell_->tokens), cell_->tokens.refresh_token};
}

std::optional<std::string> CodexProvider::account_id() const {
    std::lock_guard lock(cell_->mutex);
    return cell_->tokens.account_id;
}

std::optional<std::string> CodexProvider::adopt_stored(std::string_view reference) const {
    auto stored = core::oauth_config::get_codex_tokens();
    if (!stored || stored->access_token.empty() || stored->access_token == reference || expiring(*stored))
        return std::nullopt;
    if (!stored->account_id)
        stored->account_id = core::accounts::jwt_identity(stored->access_token).account_id;
    std::string token = stored->access_token;
    std::lock_guard lock(cell_->mutex);
    cell_->tokens = std::move(*stored);
    return token;
}

boost::asio::awaitable<ProviderResult<std::string>> CodexProvider::access_token() const {
    const TokenState first = token_state();
    if (!first.expiring)
        co_return first.access_token;
    auto guard = co_await refresh_lock().lock();
    if (auto adopted = adopt_stored(first.access_token))
        co_return std::move(*adopted);
    const TokenState again = token_state();
    if (!again.expiring)
        co_return again.access_token;
    if (again.refresh_token) {
        spdlog::debug("Codex access token expired \xE2\x80\x94 refreshing");
        co_return co_await refresh_token(*again.refresh_token);
    }
    spdlog::warn("Codex access token is expired and no refresh token is available");
    co_return again.access_token;
}

boost::asio::awaitable<ProviderResult<std::string>> CodexProvider::refresh_after_auth_failure(std::string rejected) const {
    auto guard = co_await refresh_lock().lock();
    if (auto adopted = adopt_stored(rejected))
        co_return std::move(*adopted);
    std::optional<std::string> refresh;
    {
        std::lock_guard lock(cell_->mutex);
        refresh = cell_->tokens.refresh_token;
    }
    if (!refresh)
        co_return std::unexpected(ProviderError{
            id_, ProviderError::AuthFailed{"Codex access token was rejected and no refresh token is available \xE2\x80\x94 "
                                           "run /connect to sign in again"}});
    co_return co_await refresh_token(*refresh);
}

boost::asio::awaitable<ProviderResult<std::string>> CodexProvider::refresh_token(std::string refresh) const {
    if (auto refused = chat_http::refuse_insecure(id_, endpoints_.token_url, true))
        co_return std::unexpected(std::move(*refused));
    auto http = client_.request("POST", endpoints_.token_url);
    http.headers.add("Content-Type", "application/json");
    http.body = json{{"client_id", endpoints_.client_id}, {"grant_type", "refresh_token"}, {"refresh_token", refresh}}.dump();
    auto sent = co_await chat_http::send(client_, std::move(http));
    if (!sent)
        co_return std::unexpected(other(id_, "Token refresh request failed: " + sent.error()));
    const auto status = static_cast<std::uint16_t>(sent->status);
    const std::string text = utf8_lossy(sent->body);
    if (!sent->ok()) {
        if (codex::is_permanent_refresh_failure(status, text))
            co_return std::unexpected(ProviderError{
                id_, ProviderError::AuthFailed{"Codex refresh token was rejected (expired, revoked, or already used); run "
                                               "/connect to sign in again"}});
        co_return std::unexpected(other(id_, fmt::format("Token refresh failed (HTTP {})", status), status, text));
    }
    json answer;
    try {
        answer = json::parse(text);
    } catch (const json::exception& error) {
        co_return std::unexpected(other(id_, std::string("Failed to parse token refresh response: ") + error.what(), status, text));
    }
    const std::string access = vendor_http::string_or(answer, "access_token", "");
    if (access.empty())
        co_return std::unexpected(other(id_, "Token refresh response missing access_token", status, text));
    core::CodexTokens fresh;
    {
        std::lock_guard lock(cell_->mutex);
        fresh = cell_->tokens;
    }
    if (const json* next = member(answer, "refresh_token"); next != nullptr && next->is_string())
        fresh.refresh_token = next->get<std::string>();
    std::optional<std::uint64_t> lifetime;
    if (const json* expires = member(answer, "expires_in")) {
        if (expires->is_number_unsigned())
            lifetime = expires->get<std::uint64_t>();
        else if (expires->is_number_integer() && expires->get<std::int64_t>() >= 0)
            lifetime = static_cast<std::uint64_t>(expires->get<std::int64_t>());
    }
    std::optional<std::string> account;
    if (const json* id_token = member(answer, "id_token"); id_token != nullptr && id_token->is_string())
        account = core::accounts::jwt_identity(id_token->get<std::string>()).account_id;
    if (!account)
        account = core::accounts::jwt_identity(access).account_id;
    if (account)
        fresh.account_id = std::move(account);
    fresh.access_token = access;
    fresh.expires_at = core::oauth_config::codex_expires_at(lifetime, access, now_seconds());
    if (auto saved = core::oauth_config::save_codex_tokens(fresh); !saved)
        spdlog::warn("Failed to persist refreshed Codex tokens: {}", saved.error());
    {
        std::lock_guard lock(cell_->mutex);
        cell_->tokens = std::move(fresh);
    }
    co_return access;
}

void CodexProvider::codex_headers(net::HttpRequest& http, const std::string& token, const std::optional<std::string>& account,
                                  const json& body) const {
    http.headers.add("Authorization", "Bearer " + token);
    http.headers.add("User-Agent", "radaviz/0.2.1");
    if (account)
        http.headers.add("ChatGPT-Account-Id", *account);
    if (const json* key = member(body, "prompt_cache_key"); key != nullptr && key->is_string())
        http.headers.add("session-id", key->get<std::string>());
}

std::optional<RateLimits> CodexProvider::parse_rate_limits(const net::HttpHeaders& headers) {
    auto read = [&](std::string_view name) -> std::optional<float> {
        auto value = headers.get(name);
        if (!value)
            return std::nullopt;
        std::string_view text = *value;
        for (unsigned char c : text)
            if (c != '\t' && (c < 0x20 || c > 0x7E))
                return std::nullopt;
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
            text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
            text.remove_suffix(1);
        if (text.empty())
            return std::nullopt;
        const std::string copy(text);
        char* end = nullptr;
        const float parsed = std::strtof(copy.c_str(), &end);
        if (end != copy.c_str() + copy.size() || !std::isfinite(parsed))
            return std::nullopt;
        return parsed;
    };
    RateLimits limits{read("x-codex-primary-used-percent"), read("x-codex-secondary-used-percent")};
    if (!limits.primary_used_percent && !limits.secondary_used_percent)
        return std::nullopt;
    return limits;
}

boost::asio::awaitable<ProviderResult<ProviderStatus>> CodexProvider::health_check() const {
    using K = ProviderStatus::Kind;
    std::lock_guard lock(cell_->mutex);
    if (cell_->tokens.access_token.empty())
        co_return ProviderStatus{K::Unavailable, "no Codex access token \xE2\x80\x94 run /connect to authenticate"};
    if (!expiring(cell_->tokens) || cell_->tokens.refresh_token)
        co_return ProviderStatus{K::Healthy, {}};
    co_return ProviderStatus{K::Unavailable, "Codex access token expired and no refresh token \xE2\x80\x94 re-run /connect"};
}

// ---- catalog ------------------------------------------------------------------------------------

std::vector<ModelInfo> CodexProvider::builtin_models(const ProviderId& provider) {
    static constexpr std::pair<const char*, const char*> rows[] = {{"gpt-5.5", "GPT-5.5 (default)"},
                                                                   {"gpt-5.4", "GPT-5.4"},
                                                                   {"gpt-5.4-mini", "GPT-5.4 mini"},
                                                                   {"gpt-5.3-codex-spark", "GPT-5.3 Codex Spark"}};
    std::vector<ModelInfo> out;
    for (const auto& [id, name] : rows) {
        auto limits = core::codex_oauth::codex_limit_override(id);
        out.push_back(ModelInfo{id, provider.str(), name,
                                static_cast<std::uint32_t>(limits ? limits->context_window : 400000),
                                static_cast<std::uint32_t>(limits ? limits->max_output_tokens : 128000), std::nullopt,
                                std::nullopt});
    }
    return out;
}

boost::asio::awaitable<ProviderResult<std::vector<codex::CodexCatalogModel>>> CodexProvider::fetch_catalog_raw(
    const std::string& token, const std::optional<std::string>& account) const {
    const std::string url = codex::catalog_url(endpoints_.responses_url);
    if (auto refused = chat_http::refuse_insecure(id_, url, true))
        co_return std::unexpected(std::move(*refused));
    auto http = client_.request("GET", url);
    http.headers.add("Accept", "application/json");
    codex_headers(http, token, account, json::object());
    auto sent = co_await chat_http::send(client_, std::move(http));
    if (!sent)
        co_return std::unexpected(other(id_, "Codex model catalog request failed: " + sent.error()));
    const auto status = static_cast<std::uint16_t>(sent->status);
    const std::string text = utf8_lossy(sent->body);
    if (!sent->ok())
        co_return std::unexpected(other(id_, fmt::format("Codex model catalog request failed (HTTP {})", status), status, text));
    json document;
    try {
        document = json::parse(text);
    } catch (const json::exception& error) {
        co_return std::unexpected(other(id_, std::string("Failed to parse Codex model catalog JSON: ") + error.what(), status, text));
    }
    auto models = codex::parse_codex_catalog(without_duplicate_entries(std::move(document), text));
    if (models.empty())
        co_return std::unexpected(other(id_, "Codex model catalog listed no usable models", status, text));
    co_return models;
}

boost::asio::awaitable<ProviderResult<std::vector<codex::CodexCatalogModel>>> CodexProvider::fetch_catalog() const {
    auto token = co_await access_token();
    if (!token)
        co_return std::unexpected(std::move(token).error());
    auto models = co_await fetch_catalog_raw(*token, account_id());
    if (models)
        codex::set_live_catalog(*models);
    co_return models;
}

boost::asio::awaitable<void> CodexProvider::ensure_catalog(const std::string& token,
                                                           const std::optional<std::string>& account) const {
    auto& cell = catalog_hydration();
    if (cell.done.load())
        co_return;
    auto guard = co_await cell.lock.lock();
    if (cell.done.load())
        co_return;
    auto models = co_await fetch_catalog_raw(token, account);
    if (models)
        codex::set_live_catalog(std::move(*models));
    cell.done.store(true);
}

boost::asio::awaitable<ProviderResult<std::vector<ModelInfo>>> CodexProvider::discover_models() const {
    auto models = co_await fetch_catalog();
    if (!models) {
        spdlog::debug("Codex live model catalog unavailable \xE2\x80\x94 using the builtin list error={}", models.error().to_string());
        co_return builtin_models(id_);
    }
    std::vector<ModelInfo> out;
    for (const auto& entry : *models) {
        auto limits = core::codex_oauth::codex_limit_override(entry.slug);
        out.push_back(ModelInfo{entry.slug, id_.str(), entry.display_name.value_or(entry.slug),
                                static_cast<std::uint32_t>(entry.context_window.value_or(400000)),
                                static_cast<std::uint32_t>(limits ? limits->max_output_tokens : 128000), std::nullopt,
                                std::nullopt});
    }
    co_return out;
}

// ---- bodies and answers ----------------------------------------------------------------------------

json CodexProvider::build_responses_body(const ProviderRequest& request) {
    std::vector<json> items = responses::to_input(request, core::ResponsesReasoningProvider::Codex);
    if (!items.empty() && vendor_http::string_or(items.front(), "role", "") == "system")
        items.front()["role"] = "developer";
    std::erase_if(items, [](const json& item) {
        return vendor_http::string_or(item, "type", "") == "reasoning" &&
               vendor_http::string_or(item, "encrypted_content", "").empty();
    });
    const auto slash = request.model.rfind('/');
    const std::string short_id = slash == std::string::npos ? request.model : request.model.substr(slash + 1);
    const bool custom_patch = (short_id.size() >= 5 && (short_id.starts_with("gpt-5") || short_id.starts_with("gpt-6"))) ||
                              short_id.find("codex") != std::string::npos;
    json tools = json::array();
    for (const auto& tool : request.tools) {
        if (custom_patch && tool.name == "ApplyPatch")
            tools.push_back(json{{"type", "custom"},
                                 {"name", "apply_patch"},
                                 {"description", "The `apply_patch` tool can be used to edit files. This is a FREEFORM tool, so "
                                                 "do not wrap the patch in JSON."},
                                 {"format", json{{"type", "grammar"}, {"syntax", "lark"}, {"definition", codex::patch_grammar}}}});
        else
            tools.push_back(json{{"type", "function"},
                                 {"name", tool.name},
                                 {"description", tool.description},
                                 {"parameters", tool.input_schema},
                                 {"strict", false}});
    }
    if (custom_patch) {
        std::set<std::string> rewritten;
        for (json& item : items) {
            if (vendor_http::string_or(item, "type", "") != "function_call" || vendor_http::string_or(item, "name", "") != "ApplyPatch")
                continue;
            const json* call_id = member(item, "call_id");
            const json* arguments = member(item, "arguments");
            if (call_id == nullptr || !call_id->is_string() || arguments == nullptr || !arguments->is_string())
                continue;
            const json parsed = json::parse(arguments->get<std::string>(), nullptr, false);
            const json* patch = member(parsed, "patch");
            if (patch == nullptr || !patch->is_string())
                continue;
            const std::string id = call_id->get<std::string>();
            item = json{{"type", "custom_tool_call"}, {"call_id", id}, {"name", "apply_patch"}, {"input", patch->get<std::string>()}};
            rewritten.insert(id);
        }
        for (json& item : items)
            if (vendor_http::string_or(item, "type", "") == "function_call_output") {
                const json* call_id = member(item, "call_id");
                if (call_id != nullptr && call_id->is_string() && rewritten.contains(call_id->get<std::string>()))
                    item["type"] = "custom_tool_call_output";
            }
    }
    json body = json::object();
    body["model"] = request.model;
    body["input"] = std::move(items);
    body["store"] = false;
    if (!tools.empty())
        body["tools"] = std::move(tools);
    responses::apply_provider_options(body, request.provider_options);
    if (auto entry = codex::codex_catalog_lookup(request.model); entry && entry->supported_reasoning_levels.empty())
        if (auto include = body.find("include"); include != body.end() && include->is_array()) {
            std::erase(include->get_ref<json::array_t&>(), json("reasoning.encrypted_content"));
            if (include->empty())
                body.erase("include");
        }
    return body;
}

ProviderResult<ProviderResponse> CodexProvider::parse_responses_response(const ProviderId& provider, const json& answer) {
    const json* output = member(answer, "output");
    if (output == nullptr || !output->is_array())
        return std::unexpected(other(provider, "No output in Codex Responses API response", std::nullopt, answer.dump()));
    ProviderResponse response;
    response.id = vendor_http::string_or(answer, "id", "unknown");
    response.model = vendor_http::string_or(answer, "model", "gpt-5.5");
    bool saw_tool_call = false;
    for (const json& item : *output) {
        const std::string type = vendor_http::string_or(item, "type", "");
        if (type == "message") {
            if (const json* content = member(item, "content"); content != nullptr && content->is_array())
                for (const json& part : *content) {
                    const std::string part_type = vendor_http::string_or(part, "type", "");
                    const std::string text = vendor_http::string_or(part, "text", "");
                    if ((part_type == "text" || part_type == "output_text") && !text.empty())
                        response.content.push_back(ContentBlock::text_block(text));
                }
        } else if (type == "reasoning") {
            response.content.push_back(responses_reasoning_block(item, core::ResponsesReasoningProvider::Codex));
        } else if (type == "function_call") {
            ContentBlock::ToolUse tool;
            tool.id = codex::call_id_of(item, true);
            tool.name = vendor_http::string_or(item, "name", "");
            tool.input = json::parse(vendor_http::string_or(item, "arguments", "{}"), nullptr, false);
            if (tool.input.is_discarded())
                tool.input = json::object();
            response.content.push_back(ContentBlock(std::move(tool)));
            saw_tool_call = true;
        } else if (type == "custom_tool_call") {
            ContentBlock::ToolUse tool;
            tool.id = codex::call_id_of(item, false);
            tool.name = codex::custom_tool_name(vendor_http::string_or(item, "name", ""));
            tool.input = json{{"patch", vendor_http::string_or(item, "input", "")}};
            response.content.push_back(ContentBlock(std::move(tool)));
            saw_tool_call = true;
        }
    }
    response.stop_reason = codex::stop_of(answer, saw_tool_call);
    response.usage = codex::usage_of(answer, false);
    return response;
}

// ---- message calls --------------------------------------------------------------------------------

boost::asio::awaitable<ProviderResult<ProviderResponse>> CodexProvider::create_message(ProviderRequest request) const {
    auto token = co_await access_token();
    if (!token)
        co_return std::unexpected(std::move(token).error());
    auto account = account_id();
    co_await ensure_catalog(*token, account);
    const json body = build_responses_body(request);
    const std::string text_body = chat_http::body_text(body);
    if (auto refused = chat_http::refuse_insecure(id_, endpoints_.responses_url, true))
        co_return std::unexpected(std::move(*refused));
    bool retried = false;
    while (true) {
        auto http = client_.request("POST", endpoints_.responses_url);
        http.headers.add("Content-Type", "application/json");
        http.headers.add("Accept", "application/json");
        codex_headers(http, *token, account, body);
        http.body = text_body;
        auto sent = co_await chat_http::send(client_, std::move(http));
        if (!sent)
            co_return std::unexpected(vendor_http::transport_error(id_, sent.error()));
        if (sent->status == 401 && !retried) {
            retried = true;
            auto refreshed = co_await refresh_after_auth_failure(*token);
            if (refreshed) {
                spdlog::debug("Codex request hit a 401 \xE2\x80\x94 token refreshed, retrying once");
                token = std::move(refreshed);
                account = account_id();
                continue;
            }
        }
        auto limits = parse_rate_limits(sent->headers);
        const auto status = static_cast<std::uint16_t>(sent->status);
        const std::string text = utf8_lossy(sent->body);
        if (!sent->ok())
            co_return std::unexpected(error_handling::parse_error_response(id_, status, text));
        json parsed;
        try {
            parsed = json::parse(text);
        } catch (const json::exception& error) {
            co_return std::unexpected(other(id_, std::string("Failed to parse response JSON: ") + error.what(), status, text));
        }
        auto response = parse_responses_response(id_, parsed);
        if (response)
            response->rate_limits = limits;
        co_return response;
    }
}

boost::asio::awaitable<ProviderResult<ProviderStream>> CodexProvider::create_message_stream(ProviderRequest request) const {
    auto token = co_await access_token();
    if (!token)
        co_return std::unexpected(std::move(token).error());
    auto account = account_id();
    co_await ensure_catalog(*token, account);
    json body = build_responses_body(request);
    body["stream"] = true;
    const std::string text_body = chat_http::body_text(body);
    if (auto refused = chat_http::refuse_insecure(id_, endpoints_.responses_url, true))
        co_return std::unexpected(std::move(*refused));
    const auto stall = chat_http::default_stall_limit();
    bool retried = false;
    while (true) {
        auto http = client_.request("POST", endpoints_.responses_url);
        http.headers.add("Content-Type", "application/json");
        http.headers.add("Accept", "text/event-stream");
        codex_headers(http, *token, account, body);
        http.body = text_body;
        auto opened = co_await chat_http::open(client_, std::move(http), stall);
        if (!opened)
            co_return std::unexpected(vendor_http::transport_error(id_, opened.error()));
        if (opened->head.status == 401 && !retried) {
            retried = true;
            auto refreshed = co_await refresh_after_auth_failure(*token);
            if (refreshed) {
                spdlog::debug("Codex stream hit a 401 \xE2\x80\x94 token refreshed, retrying once");
                token = std::move(refreshed);
                account = account_id();
                continue;
            }
        }
        if (!opened->body) {
            const auto delay = retry::retry_after(opened->head.headers);
            auto error = error_handling::parse_error_response(id_, static_cast<std::uint16_t>(opened->head.status),
                                                              utf8_lossy(opened->head.body));
            vendor_http::attach_retry_after(error, delay);
            co_return std::unexpected(std::move(error));
        }
        std::optional<StreamEvent> first;
        if (auto limits = parse_rate_limits(opened->head.headers))
            first = StreamEvent{StreamEvent::RateLimitsUpdate{*limits}};
        ProviderStream stream = std::make_unique<DecodedEventStream>(
            id_, std::move(opened->body), std::make_unique<codex::SseDecoder>(id_, std::move(first)), stall);
        co_return stream;
    }
}

}  // namespace radaviz::api

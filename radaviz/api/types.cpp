#include "radaviz/api/types.hpp"

#include <cmath>

namespace radaviz::api {

namespace json = core::json;
using json::assign;
using json::assign_optional;
using json::Field;
using json::Node;
using json::Read;

namespace {

nlohmann::json mark_json() { return nlohmann::json{{"type", "ephemeral"}}; }

nlohmann::json cache_json(const CacheControl& mark) { return nlohmann::json{{"type", mark.type}}; }

nlohmann::json float_json(float value) {
    if (!std::isfinite(value))
        return nullptr;
    return static_cast<double>(value);
}

nlohmann::json system_json(const SystemPrompt& system) {
    if (const auto* text = std::get_if<std::string>(&system.value))
        return *text;
    auto blocks = nlohmann::json::array();
    for (const auto& block : std::get<1>(system.value)) {
        nlohmann::json item{{"type", block.type}, {"text", block.text}};
        if (block.cache_control)
            item["cache_control"] = cache_json(*block.cache_control);
        blocks.push_back(std::move(item));
    }
    return blocks;
}

bool has_cache_control(const nlohmann::json& element) {
    return element.is_object() && element.contains("cache_control");
}

}  // namespace

ApiMessage ApiMessage::from(const core::Message& message) {
    ApiMessage out;
    out.role = message.role == core::Role::User ? "user" : "assistant";
    if (message.content.is_text()) {
        out.content = message.content.text();
        return out;
    }
    try {
        out.content = nlohmann::json::array();
        for (const auto& block : message.content.blocks())
            out.content.push_back(block.to_value());
    } catch (const std::exception&) {
        out.content = nullptr;
    }
    return out;
}

ApiToolDefinition ApiToolDefinition::from(const core::ToolDefinition& tool) {
    return ApiToolDefinition{tool.name, tool.description, tool.input_schema, std::nullopt};
}

nlohmann::json CreateMessageRequest::to_json() const {
    nlohmann::json body = nlohmann::json::object();
    body["model"] = model;
    body["max_tokens"] = max_tokens;
    auto list = nlohmann::json::array();
    for (const auto& message : messages)
        list.push_back(nlohmann::json{{"role", message.role}, {"content", message.content}});
    body["messages"] = std::move(list);
    if (system)
        body["system"] = system_json(*system);
    if (tools) {
        auto defs = nlohmann::json::array();
        for (const auto& tool : *tools) {
            nlohmann::json def{{"name", tool.name}, {"description", tool.description}, {"input_schema", tool.input_schema}};
            if (tool.cache_control)
                def["cache_control"] = cache_json(*tool.cache_control);
            defs.push_back(std::move(def));
        }
        body["tools"] = std::move(defs);
    }
    if (temperature)
        body["temperature"] = float_json(*temperature);
    if (top_p)
        body["top_p"] = float_json(*top_p);
    if (top_k)
        body["top_k"] = *top_k;
    if (stop_sequences)
        body["stop_sequences"] = *stop_sequences;
    body["stream"] = stream;
    if (thinking) {
        nlohmann::json config{{"type", thinking->type}};
        if (thinking->budget_tokens != 0)
            config["budget_tokens"] = thinking->budget_tokens;
        if (thinking->display)
            config["display"] = *thinking->display;
        body["thinking"] = std::move(config);
    }
    if (output_config)
        body["output_config"] = nlohmann::json{{"effort", output_config->effort}};
    return body;
}

bool mark_last_cacheable_block(nlohmann::json& content) {
    if (content.is_string()) {
        if (content.get_ref<const std::string&>().empty())
            return false;
        nlohmann::json block{{"type", "text"}, {"text", content}, {"cache_control", mark_json()}};
        content = nlohmann::json::array({std::move(block)});
        return true;
    }
    if (!content.is_array())
        return false;
    for (auto it = content.rbegin(); it != content.rend(); ++it) {
        auto& element = *it;
        if (!element.is_object() || element.empty())
            continue;
        auto type = element.find("type");
        if (type == element.end() || !type->is_string())
            continue;
        const auto& kind = type->get_ref<const std::string&>();
        if (kind == "thinking" || kind == "redacted_thinking")
            continue;
        if (kind == "text") {
            auto text = element.find("text");
            if (text == element.end() || !text->is_string() || text->get_ref<const std::string&>().empty())
                continue;
        }
        element["cache_control"] = mark_json();
        return true;
    }
    return false;
}

void CreateMessageRequest::apply_cache_breakpoints() {
    constexpr int limit = 4;
    int existing = 0;
    auto* system_blocks = system ? std::get_if<std::vector<SystemBlock>>(&system->value) : nullptr;
    bool system_marked = false;
    if (system_blocks) {
        for (const auto& block : *system_blocks) {
            if (block.cache_control) {
                ++existing;
                system_marked = true;
            }
        }
    }
    if (tools) {
        for (const auto& tool : *tools)
            existing += tool.cache_control ? 1 : 0;
    }
    for (const auto& message : messages) {
        if (!message.content.is_array())
            continue;
        for (const auto& element : message.content)
            existing += has_cache_control(element) ? 1 : 0;
    }
    int budget = existing >= limit ? 0 : limit - existing;

    // System prompt.
    if (!system_marked && existing < limit && system) {
        if (auto* text = std::get_if<std::string>(&system->value)) {
            if (!text->empty()) {
                std::vector<SystemBlock> blocks{SystemBlock{"text", std::move(*text), CacheControl{}}};
                system->value = std::move(blocks);
                --budget;
            }
        } else if (system_blocks) {
            for (auto& block : *system_blocks) {
                if (!block.text.empty()) {
                    block.cache_control = CacheControl{};
                    --budget;
                    break;
                }
            }
        }
    }

    // Tools.
    if (tools && !tools->empty() && budget > 0 && !tools->back().cache_control) {
        tools->back().cache_control = CacheControl{};
        --budget;
    }

    // The last two user messages.
    if (budget <= 0)
        return;
    std::ptrdiff_t last = -1;
    for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(messages.size()) - 1; i >= 0; --i) {
        if (messages[static_cast<std::size_t>(i)].role == "user") {
            last = i;
            break;
        }
    }
    if (last < 0)
        return;
    const int placed = mark_last_cacheable_block(messages[static_cast<std::size_t>(last)].content) ? 1 : 0;
    for (std::ptrdiff_t i = last - 1; i >= 0; --i) {
        if (messages[static_cast<std::size_t>(i)].role == "user") {
            if (budget - placed > 0)
                mark_last_cacheable_block(messages[static_cast<std::size_t>(i)].content);
            break;
        }
    }
}

CreateMessageRequestBuilder::CreateMessageRequestBuilder(std::string model, std::uint32_t max_tokens) {
    request_.model = std::move(model);
    request_.max_tokens = max_tokens;
}

CreateMessageRequestBuilder& CreateMessageRequestBuilder::system(SystemPrompt system) {
    request_.system = std::move(system);
    return *this;
}
CreateMessageRequestBuilder& CreateMessageRequestBuilder::messages(std::vector<ApiMessage> messages) {
    request_.messages = std::move(messages);
    return *this;
}
CreateMessageRequestBuilder& CreateMessageRequestBuilder::tools(std::vector<ApiToolDefinition> tools) {
    request_.tools = std::move(tools);
    return *this;
}
CreateMessageRequestBuilder& CreateMessageRequestBuilder::thinking(ThinkingConfig thinking) {
    request_.thinking = std::move(thinking);
    return *this;
}
CreateMessageRequestBuilder& CreateMessageRequestBuilder::effort(std::string effort) {
    request_.output_config = OutputConfig{std::move(effort)};
    return *this;
}
CreateMessageRequest CreateMessageRequestBuilder::build() && { return std::move(request_); }

// ---- bodies read back -------------------------------------------------------------------------

namespace {

Read<std::vector<nlohmann::json>> read_raw_list(const Node& node) {
    return json::read_list<nlohmann::json>(node, [](const Node& item) { return json::read_any(item); });
}

Read<core::UsageInfo> read_usage(const Node& node) { return core::UsageInfo::read(node); }

Read<CreateMessageResponse> read_response(const Node& node) {
    using R = CreateMessageResponse;
    static constexpr Field<R> fields[] = {
        {"id", "", true, &assign<&R::id, R, json::read_string>},
        {"type", "", true, &assign<&R::type, R, json::read_string>},
        {"role", "", true, &assign<&R::role, R, json::read_string>},
        {"content", "", true, &assign<&R::content, R, read_raw_list>},
        {"model", "", true, &assign<&R::model, R, json::read_string>},
        {"stop_reason", "", false, &assign_optional<&R::stop_reason, R, json::read_string>},
        {"stop_sequence", "", false, &assign_optional<&R::stop_sequence, R, json::read_string>},
        {"usage", "", true, &assign<&R::usage, R, read_usage>},
    };
    if (!node.is_object())
        return std::unexpected(json::invalid_type(node, "struct CreateMessageResponse"));
    return json::read_record_as<R>(node, fields, {"struct CreateMessageResponse", 8});
}

Read<ApiErrorDetail> read_error_detail(const Node& node) {
    using D = ApiErrorDetail;
    static constexpr Field<D> fields[] = {
        {"type", "", true, &assign<&D::type, D, json::read_string>},
        {"message", "", true, &assign<&D::message, D, json::read_string>},
    };
    if (!node.is_object())
        return std::unexpected(json::invalid_type(node, "struct ApiErrorDetail"));
    return json::read_record_as<D>(node, fields, {"struct ApiErrorDetail", 2});
}

Read<ApiErrorResponse> read_error_response(const Node& node) {
    using E = ApiErrorResponse;
    static constexpr Field<E> fields[] = {
        {"type", "", true, &assign<&E::type, E, json::read_string>},
        {"error", "", true, &assign<&E::error, E, read_error_detail>},
    };
    if (!node.is_object())
        return std::unexpected(json::invalid_type(node, "struct ApiErrorResponse"));
    return json::read_record_as<E>(node, fields, {"struct ApiErrorResponse", 2});
}

Read<std::int64_t> read_i64(const Node& node) {
    if (node.kind == json::Kind::Signed)
        return node.signed_value;
    if (node.kind == json::Kind::Unsigned && node.unsigned_value <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(node.unsigned_value);
    return std::unexpected(json::invalid_type(node, "i64"));
}

Read<AvailableModel> read_available_model(const Node& node) {
    using M = AvailableModel;
    static constexpr Field<M> fields[] = {
        {"id", "", true, &assign<&M::id, M, json::read_string>},
        {"display_name", "", false, &assign_optional<&M::display_name, M, json::read_string>},
        {"created_at", "", false, &assign_optional<&M::created_at, M, read_i64>},
    };
    if (!node.is_object())
        return std::unexpected(json::invalid_type(node, "struct AvailableModel"));
    return json::read_record_as<M>(node, fields, {"struct AvailableModel", 1});
}

struct ModelsResponse {
    std::vector<AvailableModel> data;
};

Read<std::vector<AvailableModel>> read_model_list(const Node& node) {
    return json::read_list<AvailableModel>(node, read_available_model);
}

Read<ModelsResponse> read_models_response(const Node& node) {
    using L = ModelsResponse;
    static constexpr Field<L> fields[] = {{"data", "", true, &assign<&L::data, L, read_model_list>}};
    if (!node.is_object())
        return std::unexpected(json::invalid_type(node, "struct ModelsResponse"));
    return json::read_record_as<L>(node, fields, {"struct ModelsResponse", 1});
}

}  // namespace

std::expected<CreateMessageResponse, std::string> CreateMessageResponse::parse(std::string_view text) {
    return wire::parse_with<CreateMessageResponse>(text, read_response);
}

std::expected<ApiErrorResponse, std::string> ApiErrorResponse::parse(std::string_view text) {
    return wire::parse_with<ApiErrorResponse>(text, read_error_response);
}

std::expected<std::vector<AvailableModel>, std::string> parse_models_response(std::string_view body) {
    auto list = wire::parse_with<ModelsResponse>(body, read_models_response);
    if (!list)
        return std::unexpected(std::move(list).error());
    return std::move(list->data);
}

}  // namespace radaviz::api

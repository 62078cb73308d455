#include "radaviz/api/model_catalog.hpp"

#include "radaviz/api/types.hpp"

#include <algorithm>
#include <array>

namespace radaviz::api {

namespace json = core::json;
using json::assign;
using json::assign_optional;
using json::Field;
using json::Node;
using json::Read;

CostBreakdown& CostBreakdown::operator=(const CostBreakdown& other) {
    if (this == &other)
        return *this;
    input = other.input;
    output = other.output;
    cache_read = other.cache_read;
    cache_write = other.cache_write;
    input_audio = other.input_audio;
    output_audio = other.output_audio;
    reasoning = other.reasoning;
    tiers = other.tiers;
    context_over_200k = other.context_over_200k ? std::make_unique<CostBreakdown>(*other.context_over_200k) : nullptr;
    return *this;
}

bool CostBreakdown::operator==(const CostBreakdown& other) const {
    if (input != other.input || output != other.output || cache_read != other.cache_read ||
        cache_write != other.cache_write || input_audio != other.input_audio || output_audio != other.output_audio ||
        reasoning != other.reasoning || tiers != other.tiers)
        return false;
    if (!context_over_200k || !other.context_over_200k)
        return !context_over_200k && !other.context_over_200k;
    return *context_over_200k == *other.context_over_200k;
}

std::string_view debug_name(ModelStatus status) {
    static constexpr std::array<std::string_view, 4> names = {"Active", "Beta", "Alpha", "Deprecated"};
    return names[static_cast<std::size_t>(status)];
}

bool ModelEntry::vision() const {
    return std::find(modalities_input.begin(), modalities_input.end(), Modality::Image) != modalities_input.end();
}

namespace catalog_json {
namespace {

constexpr std::array<std::string_view, 4> status_names = {"active", "beta", "alpha", "deprecated"};
constexpr std::array<std::string_view, 5> modality_names = {"text", "audio", "image", "video", "pdf"};

Read<std::optional<double>> optional_price(const Node& node) {
    if (node.is_null())
        return std::optional<double>();
    auto value = json::read_f64(node);
    if (!value)
        return std::unexpected(std::move(value).error());
    return std::optional<double>(*value);
}

template <auto Member, class R>
Read<void> price(const Node& value, R& record) {
    auto read = optional_price(value);
    if (!read)
        return std::unexpected(std::move(read).error());
    record.*Member = *read;
    return {};
}

Read<std::map<std::string, nlohmann::json>> read_json_map(const Node& node) {
    return json::read_map<nlohmann::json>(node, [](const Node& item) { return json::read_any(item); });
}

template <class Map>
Read<Map> read_unordered_json_map(const Node& node) {
    if (!node.is_object())
        return std::unexpected(json::invalid_type(node, "a map"));
    Map out;
    for (std::size_t i = 0; i < node.items.size(); ++i) {
        auto value = json::read_any(node.items[i]);
        if (!value)
            return std::unexpected(std::move(value).error());
        out.insert_or_assign(node.keys[i], std::move(*value));
    }
    return out;
}

Read<std::unordered_map<std::string, std::string>> read_unordered_string_map(const Node& node) {
    auto read = json::read_string_map(node);
    if (!read)
        return std::unexpected(std::move(read).error());
    return std::unordered_map<std::string, std::string>(read->begin(), read->end());
}

Read<std::unordered_map<std::string, ExperimentalMode>> read_modes(const Node& node) {
    auto read = json::read_map<ExperimentalMode>(node, &read_experimental_mode);
    if (!read)
        return std::unexpected(std::move(read).error());
    return std::unordered_map<std::string, ExperimentalMode>(std::make_move_iterator(read->begin()),
                                                             std::make_move_iterator(read->end()));
}

Read<std::vector<Modality>> read_modalities(const Node& node) {
    return json::read_list<Modality>(node, &read_modality);
}

Read<std::vector<CostTier>> read_tiers(const Node& node) { return json::read_list<CostTier>(node, &read_tier); }

Read<void> nested_cost(const Node& value, CostBreakdown& record) {
    if (value.is_null()) {
        record.context_over_200k.reset();
        return {};
    }
    auto read = read_cost(value);
    if (!read)
        return std::unexpected(std::move(read).error());
    record.context_over_200k = std::make_unique<CostBreakdown>(std::move(*read));
    return {};
}

template <class R>
void write_prices(nlohmann::ordered_json& out, const R& record) {
    auto put = [&](const char* key, const std::optional<double>& value) {
        if (value)
            out[key] = *value;
    };
    put("input", record.input);
    put("output", record.output);
    put("cache_read", record.cache_read);
    put("cache_write", record.cache_write);
    put("input_audio", record.input_audio);
    put("output_audio", record.output_audio);
    put("reasoning", record.reasoning);
}

}  // namespace

Read<CostTierCondition> read_tier_condition(const Node& node) {
    using R = CostTierCondition;
    static constexpr Field<R> fields[] = {
        {"type", "", true, &assign<&R::type, R, json::read_string>},
        {"size", "", false, &assign_optional<&R::size, R, json::read_u64>},
    };
    return json::read_record_as<R>(node, fields, {"struct CostTierCondition", 1});
}

Read<CostTier> read_tier(const Node& node) {
    using R = CostTier;
    static constexpr Field<R> fields[] = {
        {"input", "", false, &price<&R::input, R>},
        {"output", "", false, &price<&R::output, R>},
        {"cache_read", "", false, &price<&R::cache_read, R>},
        {"cache_write", "", false, &price<&R::cache_write, R>},
        {"input_audio", "", false, &price<&R::input_audio, R>},
        {"output_audio", "", false, &price<&R::output_audio, R>},
        {"reasoning", "", false, &price<&R::reasoning, R>},
        {"tier", "", true, &assign<&R::tier, R, read_tier_condition>},
    };
    return json::read_record_as<R>(node, fields, {"struct CostTier", 8});
}

Read<CostBreakdown> read_cost(const Node& node) {
    using R = CostBreakdown;
    static constexpr Field<R> fields[] = {
        {"input", "", false, &price<&R::input, R>},
        {"output", "", false, &price<&R::output, R>},
        {"cache_read", "", false, &price<&R::cache_read, R>},
        {"cache_write", "", false, &price<&R::cache_write, R>},
        {"input_audio", "", false, &price<&R::input_audio, R>},
        {"output_audio", "", false, &price<&R::output_audio, R>},
        {"reasoning", "", false, &price<&R::reasoning, R>},
        {"tiers", "", false, &assign<&R::tiers, R, read_tiers>},
        {"context_over_200k", "", false, &nested_cost},
    };
    return json::read_record_as<R>(node, fields, {"struct CostBreakdown", 0});
}

Read<ExperimentalMode> read_experimental_mode(const Node& node) {
    using R = ExperimentalMode;
    static constexpr Field<R> fields[] = {
        {"cost", "", false, &assign_optional<&R::cost, R, read_cost>},
        {"provider_body", "", false, &assign<&R::provider_body, R, read_json_map>},
        {"provider_headers", "", false, &assign<&R::provider_headers, R, json::read_string_map>},
    };
    return json::read_record_as<R>(node, fields, {"struct ExperimentalMode", 0});
}

Read<ProviderOverride> read_provider_override(const Node& node) {
    using R = ProviderOverride;
    static constexpr Field<R> fields[] = {
        {"npm", "", false, &assign_optional<&R::npm, R, json::read_string>},
        {"api", "", false, &assign_optional<&R::api, R, json::read_string>},
    };
    return json::read_record_as<R>(node, fields, {"struct ProviderOverride", 0});
}

Read<ModelStatus> read_status(const Node& node) {
    return json::read_unit_variant<ModelStatus>(node, status_names, json::VariantForm::NameOrUnitObject);
}

Read<Modality> read_modality(const Node& node) {
    return json::read_unit_variant<Modality>(node, modality_names, json::VariantForm::NameOrUnitObject);
}

Read<InterleavedReasoning> read_interleaved(const Node& node) {
    auto bad = [&] {
        return std::unexpected(json::ReadError{"data did not match any variant of untagged enum InterleavedReasoning",
                                               node.offset});
    };
    if (node.kind == json::Kind::Bool)
        return InterleavedReasoning{node.boolean};
    if (!node.is_object())
        return bad();
    const Node* field = nullptr;
    for (std::size_t i = 0; i < node.items.size(); ++i) {
        if (node.keys[i] != "field")
            continue;
        if (field != nullptr)
            return bad();
        field = &node.items[i];
    }
    if (field == nullptr || !field->is_string())
        return bad();
    return InterleavedReasoning{InterleavedReasoning::Field{field->text}};
}

Read<ModelEntry> read_entry(const Node& node) {
    using R = ModelEntry;
    static constexpr Field<R> fields[] = {
        {"info", "", true, &assign<&R::info, R, &ModelInfo::read>},
        {"family", "", false, &assign_optional<&R::family, R, json::read_string>},
        {"status", "", false, &assign<&R::status, R, read_status>},
        {"release_date", "", false, &assign_optional<&R::release_date, R, json::read_string>},
        {"last_updated", "", false, &assign_optional<&R::last_updated, R, json::read_string>},
        {"knowledge", "", false, &assign_optional<&R::knowledge, R, json::read_string>},
        {"open_weights", "", false, &assign<&R::open_weights, R, json::read_bool>},
        {"tool_calling", "", false, &assign<&R::tool_calling, R, json::read_bool>},
        {"reasoning", "", false, &assign<&R::reasoning, R, json::read_bool>},
        {"structured_output", "", false, &assign<&R::structured_output, R, json::read_bool>},
        {"temperature", "", false, &assign<&R::temperature, R, json::read_bool>},
        {"attachment", "", false, &assign<&R::attachment, R, json::read_bool>},
        {"interleaved", "", false, &assign_optional<&R::interleaved, R, read_interleaved>},
        {"modalities_input", "", false, &assign<&R::modalities_input, R, read_modalities>},
        {"modalities_output", "", false, &assign<&R::modalities_output, R, read_modalities>},
        {"cost_input", "", false, &price<&R::cost_input, R>},
        {"cost_output", "", false, &price<&R::cost_output, R>},
        {"cost_cache_read", "", false, &price<&R::cost_cache_read, R>},
        {"cost_cache_write", "", false, &price<&R::cost_cache_write, R>},
        {"cost", "", false, &assign<&R::cost, R, read_cost>},
        {"provider_override", "", false, &assign_optional<&R::provider_override, R, read_provider_override>},
        {"experimental_modes", "", false, &assign<&R::experimental_modes, R, read_modes>},
        {"options", "", false,
         &assign<&R::options, R, read_unordered_json_map<std::unordered_map<std::string, nlohmann::json>>>},
        {"headers", "", false, &assign<&R::headers, R, read_unordered_string_map>},
    };
    return json::read_record_as<R>(node, fields, {"struct ModelEntry", 1});
}

Read<std::unordered_map<std::string, ModelEntry>> read_entry_map(const Node& node) {
    if (!node.is_object())
        return std::unexpected(json::invalid_type(node, "a map"));
    std::unordered_map<std::string, ModelEntry> out;
    out.reserve(node.items.size());
    for (std::size_t i = 0; i < node.items.size(); ++i) {
        auto entry = read_entry(node.items[i]);
        if (!entry)
            return std::unexpected(std::move(entry).error());
        out.insert_or_assign(node.keys[i], std::move(*entry));
    }
    return out;
}

std::string_view to_text(ModelStatus status) { return status_names[static_cast<std::size_t>(status)]; }
std::string_view to_text(Modality modality) { return modality_names[static_cast<std::size_t>(modality)]; }

nlohmann::ordered_json to_json(const CostTierCondition& condition) {
    nlohmann::ordered_json out;
    out["type"] = condition.type;
    if (condition.size)
        out["size"] = *condition.size;
    return out;
}

nlohmann::ordered_json to_json(const CostTier& tier) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    write_prices(out, tier);
    out["tier"] = to_json(tier.tier);
    return out;
}

nlohmann::ordered_json to_json(const CostBreakdown& cost) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    write_prices(out, cost);
    if (!cost.tiers.empty()) {
        auto& tiers = out["tiers"] = nlohmann::ordered_json::array();
        for (const CostTier& tier : cost.tiers)
            tiers.push_back(to_json(tier));
    }
    if (cost.context_over_200k)
        out["context_over_200k"] = to_json(*cost.context_over_200k);
    return out;
}

nlohmann::ordered_json to_json(const ExperimentalMode& mode) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (mode.cost)
        out["cost"] = to_json(*mode.cost);
    if (!mode.provider_body.empty()) {
        auto& body = out["provider_body"] = nlohmann::ordered_json::object();
        for (const auto& [key, value] : mode.provider_body)
            body[key] = value;
    }
    if (!mode.provider_headers.empty()) {
        auto& headers = out["provider_headers"] = nlohmann::ordered_json::object();
        for (const auto& [key, value] : mode.provider_headers)
            headers[key] = value;
    }
    return out;
}

nlohmann::ordered_json to_json(const ProviderOverride& record) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (record.npm)
        out["npm"] = *record.npm;
    if (record.api)
        out["api"] = *record.api;
    return out;
}

nlohmann::ordered_json to_json(const ModelEntry& entry) {
    nlohmann::ordered_json out;
    out["info"] = entry.info.to_json();
    auto put_text = [&](const char* key, const std::optional<std::string>& value) {
        if (value)
            out[key] = *value;
    };
    auto put_price = [&](const char* key, const std::optional<double>& value) {
        if (value)
            out[key] = *value;
    };
    put_text("family", entry.family);
    out["status"] = to_text(entry.status);
    put_text("release_date", entry.release_date);
    put_text("last_updated", entry.last_updated);
    put_text("knowledge", entry.knowledge);
    out["open_weights"] = entry.open_weights;
    out["tool_calling"] = entry.tool_calling;
    out["reasoning"] = entry.reasoning;
    out["structured_output"] = entry.structured_output;
    out["temperature"] = entry.temperature;
    out["attachment"] = entry.attachment;
    if (entry.interleaved) {
        if (const bool* flag = std::get_if<bool>(&entry.interleaved->value))
            out["interleaved"] = *flag;
        else
            out["interleaved"] = {{"field", std::get<InterleavedReasoning::Field>(entry.interleaved->value).field}};
    }
    auto modalities = [](const std::vector<Modality>& list) {
        nlohmann::ordered_json out_list = nlohmann::ordered_json::array();
        for (Modality modality : list)
            out_list.push_back(to_text(modality));
        return out_list;
    };
    out["modalities_input"] = modalities(entry.modalities_input);
    out["modalities_output"] = modalities(entry.modalities_output);
    put_price("cost_input", entry.cost_input);
    put_price("cost_output", entry.cost_output);
    put_price("cost_cache_read", entry.cost_cache_read);
    put_price("cost_cache_write", entry.cost_cache_write);
    out["cost"] = to_json(entry.cost);
    if (entry.provider_override)
        out["provider_override"] = to_json(*entry.provider_override);
    if (!entry.experimental_modes.empty()) {
        auto& modes = out["experimental_modes"] = nlohmann::ordered_json::object();
        for (const auto& [name, mode] : entry.experimental_modes)
            modes[name] = to_json(mode);
    }
    if (!entry.options.empty()) {
        auto& options = out["options"] = nlohmann::ordered_json::object();
        for (const auto& [key, value] : entry.options)
            options[key] = value;
    }
    if (!entry.headers.empty()) {
        auto& headers = out["headers"] = nlohmann::ordered_json::object();
        for (const auto& [key, value] : entry.headers)
            headers[key] = value;
    }
    return out;
}

std::expected<ModelEntry, std::string> parse_entry(std::string_view text) {
    return wire::parse_with<ModelEntry>(text, &read_entry);
}

std::string entry_text(const ModelEntry& entry) { return to_json(entry).dump(); }

}  // namespace catalog_json

namespace model_registry {

CostBreakdown merge_cost(const CostBreakdown& base, const CostBreakdown& over) {
    CostBreakdown out;
    out.input = over.input ? over.input : base.input;
    out.output = over.output ? over.output : base.output;
    out.cache_read = over.cache_read ? over.cache_read : base.cache_read;
    out.cache_write = over.cache_write ? over.cache_write : base.cache_write;
    out.input_audio = over.input_audio ? over.input_audio : base.input_audio;
    out.output_audio = over.output_audio ? over.output_audio : base.output_audio;
    out.reasoning = over.reasoning ? over.reasoning : base.reasoning;
    out.tiers = over.tiers.empty() ? base.tiers : over.tiers;
    if (base.context_over_200k && over.context_over_200k)
        out.context_over_200k =
            std::make_unique<CostBreakdown>(merge_cost(*base.context_over_200k, *over.context_over_200k));
    else if (over.context_over_200k)
        out.context_over_200k = std::make_unique<CostBreakdown>(*over.context_over_200k);
    else if (base.context_over_200k)
        out.context_over_200k = std::make_unique<CostBreakdown>(*base.context_over_200k);
    return out;
}

}  // namespace model_registry
}  // namespace radaviz::api

#include "radaviz/api/catalog_snapshot.hpp"

#include "radaviz/core/json_writer.hpp"

#include <spdlog/spdlog.h>

#include <clocale>
#include <expected>
#include <map>
#include <cwctype>
#include <locale.h>
#include <wctype.h>

namespace radaviz::api {

namespace json = core::json;
using json::assign;
using json::assign_optional;
using json::Field;
using json::Node;
using json::Read;

namespace {

// ---- reading records of the document --------------------------------------------------------

struct Modalities {
    std::vector<Modality> input;
    std::vector<Modality> output;
};

struct MdLimit {
    std::optional<std::uint64_t> context;
    std::optional<std::uint64_t> input;
    std::optional<std::uint64_t> output;
};

struct MdExperimentalProvider {
    std::map<std::string, nlohmann::json> body;
    std::map<std::string, std::string> headers;
};

struct MdExperimentalMode {
    std::optional<CostBreakdown> cost;
    std::optional<MdExperimentalProvider> provider;
};

struct MdExperimental {
    std::map<std::string, MdExperimentalMode> modes;
};

struct MdModel {
    std::string id;
    std::string name;
    std::optional<std::string> family;
    std::optional<ModelStatus> status;
    std::optional<std::string> release_date;
    std::optional<std::string> last_updated;
    std::optional<std::string> knowledge;
    bool open_weights = false;
    bool attachment = false;
    bool temperature = true;
    bool tool_call = false;
    bool reasoning = false;
    bool structured_output = false;
    std::optional<InterleavedReasoning> interleaved;
    std::optional<Modalities> modalities;
    std::optional<CostBreakdown> cost;
    std::optional<MdLimit> limit;
    std::optional<ProviderOverride> provider;
    std::optional<MdExperimental> experimental;
};

struct MdProvider {
    std::string id;
    std::string name;
    std::vector<std::string> env;
    std::optional<std::string> api;
    std::optional<std::string> npm;
    std::optional<std::string> doc;
    std::vector<std::pair<std::string, MdModel>> models;  // later keys replace earlier ones on insertion
};

Read<std::vector<Modality>> read_modality_list(const Node& node) {
    return json::read_list<Modality>(node, &catalog_json::read_modality);
}

Read<Modalities> read_modalities(const Node& node) {
    using R = Modalities;
    static constexpr Field<R> fields[] = {
        {"input", "", false, &assign<&R::input, R, read_modality_list>},
        {"output", "", false, &assign<&R::output, R, read_modality_list>},
    };
    return json::read_record_as<R>(node, fields, {"struct Modalities", 0});
}

Read<MdLimit> read_limit(const Node& node) {
    using R = MdLimit;
    static constexpr Field<R> fields[] = {
        {"context", "", false, &assign_optional<&R::context, R, json::read_u64>},
        {"input", "", false, &assign_optional<&R::input, R, json::read_u64>},
        {"output", "", false, &assign_optional<&R::output, R, json::read_u64>},
    };
    return json::read_record_as<R>(node, fields, {"struct MdLimit", 0});
}

Read<std::map<std::string, nlohmann::json>> read_body(const Node& node) {
    return json::read_map<nlohmann::json>(node, [](const Node& item) { return json::read_any(item); });
}

Read<MdExperimentalProvider> read_experimental_provider(const Node& node) {
    using R = MdExperimentalProvider;
    static constexpr Field<R> fields[] = {
        {"body", "", false, &assign<&R::body, R, read_body>},
        {"headers", "", false, &assign<&R::headers, R, json::read_string_map>},
    };
    return json::read_record_as<R>(node, fields, {"struct MdExperimentalProvider", 0});
}

Read<MdExperimentalMode> read_experimental_mode(const Node& node) {
    using R = MdExperimentalMode;
    static constexpr Field<R> fields[] = {
        {"cost", "", false, &assign_optional<&R::cost, R, catalog_json::read_cost>},
        {"provider", "", false, &assign_optional<&R::provider, R, read_experimental_provider>},
    };
    return json::read_record_as<R>(node, fields, {"struct MdExperimentalMode", 0});
}

Read<std::map<std::string, MdExperimentalMode>> read_modes(const Node& node) {
    return json::read_map<MdExperimentalMode>(node, &read_experimental_mode);
}

Read<MdExperimental> read_experimental(const Node& node) {
    using R = MdExperimental;
    static constexpr Field<R> fields[] = {
        {"modes", "", false, &assign<&R::modes, R, read_modes>},
    };
    return json::read_record_as<R>(node, fields, {"struct MdExperimental", 0});
}

Read<MdModel> read_model(const Node& node) {
    using R = MdModel;
    static constexpr Field<R> fields[] = {
        {"id", "", true, &assign<&R::id, R, json::read_string>},
        {"name", "", true, &assign<&R::name, R, json::read_string>},
        {"family", "", false, &assign_optional<&R::family, R, json::read_string>},
        {"status", "", false, &assign_optional<&R::status, R, catalog_json::read_status>},
        {"release_date", "", false, &assign_optional<&R::release_date, R, json::read_string>},
        {"last_updated", "", false, &assign_optional<&R::last_updated, R, json::read_string>},
        {"knowledge", "", false, &assign_optional<&R::knowledge, R, json::read_string>},
        {"open_weights", "", false, &assign<&R::open_weights, R, json::read_bool>},
        {"attachment", "", false, &assign<&R::attachment, R, json::read_bool>},
        {"temperature", "", false, &assign<&R::temperature, R, json::read_bool>},
        {"tool_call", "", false, &assign<&R::tool_call, R, json::read_bool>},
        {"reasoning", "", false, &assign<&R::reasoning, R, json::read_bool>},
        {"structured_output", "", false, &assign<&R::structured_output, R, json::read_bool>},
        {"interleaved", "", false, &assign_optional<&R::interleaved, R, catalog_json::read_interleaved>},
        {"modalities", "", false, &assign_optional<&R::modalities, R, read_modalities>},
        {"cost", "", false, &assign_optional<&R::cost, R, catalog_json::read_cost>},
        {"limit", "", false, &assign_optional<&R::limit, R, read_limit>},
        {"provider", "", false, &assign_optional<&R::provider, R, catalog_json::read_provider_override>},
        {"experimental", "", false, &assign_optional<&R::experimental, R, read_experimental>},
    };
    return json::read_record_as<R>(node, fields, {"struct Model", 2});
}

Read<std::vector<std::pair<std::string, MdModel>>> read_models(const Node& node) {
    if (!node.is_object())
        return std::unexpected(json::invalid_type(node, "a map"));
    std::vector<std::pair<std::string, MdModel>> out;
    out.reserve(node.items.size());
    for (std::size_t i = 0; i < node.items.size(); ++i) {
        auto model = read_model(node.items[i]);
        if (!model)
            return std::unexpected(std::move(model).error());
        out.emplace_back(node.keys[i], std::move(*model));
    }
    return out;
}

Read<MdProvider> read_provider(const Node& node) {
    using R = MdProvider;
    static constexpr Field<R> fields[] = {
        {"id", "", true, &assign<&R::id, R, json::read_string>},
        {"name", "", true, &assign<&R::name, R, json::read_string>},
        {"env", "", false, &assign<&R::env, R, json::read_string_list>},
        {"api", "", false, &assign_optional<&R::api, R, json::read_string>},
        {"npm", "", false, &assign_optional<&R::npm, R, json::read_string>},
        {"doc", "", false, &assign_optional<&R::doc, R, json::read_string>},
        {"models", "", false, &assign<&R::models, R, read_models>},
    };
    return json::read_record_as<R>(node, fields, {"struct Provider", 2});
}

// ---- conversion ------------------------------------------------------------------------------

bool is_minimax_provider(std::string_view id) {
    return id == "minimax" || id == "minimax-cn" || id == "minimax-coding-plan" || id == "minimax-cn-coding-plan";
}

void copy_flat_prices(ModelEntry& entry) {
    entry.cost_input = entry.cost.input;
    entry.cost_output = entry.cost.output;
    entry.cost_cache_read = entry.cost.cache_read;
    entry.cost_cache_write = entry.cost.cache_write;
}

ModelEntry entry_of(const std::string& provider_id, const std::string& key, MdModel model) {
    ModelEntry entry;
    entry.info.id = key;
    entry.info.provider_id = provider_id;
    entry.info.name = std::move(model.name);
    entry.info.release_date = model.release_date;
    if (model.status)
        entry.info.status = std::string(catalog_json::to_text(*model.status));
    entry.info.context_window =
        static_cast<std::uint32_t>(model.limit && model.limit->context ? *model.limit->context : 4096);
    entry.info.max_output_tokens =
        static_cast<std::uint32_t>(model.limit && model.limit->output ? *model.limit->output : 4096);
    entry.family = std::move(model.family);
    entry.status = model.status.value_or(ModelStatus::Active);
    entry.release_date = std::move(model.release_date);
    entry.last_updated = std::move(model.last_updated);
    entry.knowledge = std::move(model.knowledge);
    entry.open_weights = model.open_weights;
    entry.tool_calling = model.tool_call;
    entry.reasoning = model.reasoning;
    entry.structured_output = model.structured_output;
    entry.temperature = model.temperature;
    entry.attachment = model.attachment;
    entry.interleaved = std::move(model.interleaved);
    if (model.modalities) {
        entry.modalities_input = std::move(model.modalities->input);
        entry.modalities_output = std::move(model.modalities->output);
    } else {
        entry.modalities_input = {Modality::Text};
        entry.modalities_output = {Modality::Text};
    }
    if (model.cost)
        entry.cost = std::move(*model.cost);
    copy_flat_prices(entry);
    entry.provider_override = std::move(model.provider);
    if (model.experimental) {
        for (auto& [name, md_mode] : model.experimental->modes) {
            ExperimentalMode mode;
            mode.cost = std::move(md_mode.cost);
            if (md_mode.provider) {
                mode.provider_body = std::move(md_mode.provider->body);
                mode.provider_headers = std::move(md_mode.provider->headers);
            }
            entry.experimental_modes.insert_or_assign(name, std::move(mode));
        }
    }
    return entry;
}

// The first character upper-cased (simple case mapping), the rest unchanged.
std::string capitalise(std::string_view text) {
    if (text.empty())
        return {};
    std::size_t length = json::utf8_sequence_length(text, 0);
    if (length == 0)
        return std::string(text);
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    wchar_t code = 0;
    const auto lead = static_cast<unsigned char>(text[0]);
    if (length == 1) {
        code = lead;
    } else {
        code = static_cast<wchar_t>(lead & (0x7F >> length));
        for (std::size_t i = 1; i < length; ++i)
            code = static_cast<wchar_t>((code << 6) | (static_cast<unsigned char>(text[i]) & 0x3F));
    }
    wchar_t upper = utf8 != static_cast<locale_t>(nullptr) ? towupper_l(static_cast<wint_t>(code), utf8)
                                                          : static_cast<wchar_t>(std::towupper(static_cast<wint_t>(code)));
    std::string out;
    auto cp = static_cast<std::uint32_t>(upper);
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    out.append(text.substr(length));
    return out;
}

void expand_experimental_modes(std::unordered_map<std::string, ModelEntry>& models) {
    std::vector<std::pair<std::string, ModelEntry>> derived;
    for (const auto& [key, base] : models) {
        for (const auto& [mode_name, mode] : base.experimental_modes) {
            ModelEntry entry = base;
            entry.info.id = base.info.id + "-" + mode_name;
            entry.info.name = base.info.name + " " + capitalise(mode_name);
            if (mode.cost) {
                entry.cost = model_registry::merge_cost(base.cost, *mode.cost);
                copy_flat_prices(entry);
            }
            if (!mode.provider_body.empty()) {
                entry.options.clear();
                for (const auto& [field, value] : mode.provider_body)
                    entry.options.insert_or_assign(snake_to_camel(field), value);
            }
            if (!mode.provider_headers.empty())
                entry.headers = {mode.provider_headers.begin(), mode.provider_headers.end()};
            entry.experimental_modes.clear();
            std::string derived_key = entry.info.provider_id + "/" + entry.info.id;
            derived.emplace_back(std::move(derived_key), std::move(entry));
        }
    }
    for (auto& [key, entry] : derived)
        models.insert_or_assign(std::move(key), std::move(entry));
}

}  // namespace

std::expected<CatalogTables, std::string> read_snapshot(std::string_view bytes) {
    if (!json::is_valid_utf8(bytes))
        return std::unexpected(std::string("invalid UTF-8 in JSON text"));
    auto tree = json::parse(bytes);
    if (!tree)
        return std::unexpected(std::move(tree).error());
    if (!tree->is_object())
        return std::unexpected(json::with_position(json::invalid_type(*tree, "a map"), bytes));
    std::vector<std::pair<std::string, MdProvider>> providers;
    providers.reserve(tree->items.size());
    for (std::size_t i = 0; i < tree->items.size(); ++i) {
        auto provider = read_provider(tree->items[i]);
        if (!provider)
            return std::unexpected(json::with_position(provider.error(), bytes));
        providers.emplace_back(tree->keys[i], std::move(*provider));
    }

    CatalogTables tables;
    for (auto& [key, provider] : providers) {
        std::string id = key == "opencode" ? std::string("opencode-zen") : key;
        std::optional<std::string> api = std::move(provider.api);
        if (is_minimax_provider(id) && api && api->size() >= 3 && api->ends_with("/v1"))
            api->resize(api->size() - 3);
        tables.providers.insert_or_assign(
            id, ProviderEntry{id, std::move(provider.name), std::move(provider.env), std::move(api),
                              std::move(provider.npm), std::move(provider.doc)});
        for (auto& [model_key, model] : provider.models)
            tables.models.insert_or_assign(id + "/" + model_key, entry_of(id, model_key, std::move(model)));
    }
    expand_experimental_modes(tables.models);
    return tables;
}

std::optional<CatalogTables> parse_snapshot_bytes(std::string_view bytes) {
    auto tables = read_snapshot(bytes);
    if (!tables) {
        spdlog::warn("radaviz_api::model_registry: models snapshot failed to parse error={}", tables.error());
        return std::nullopt;
    }
    return std::move(*tables);
}

std::string snake_to_camel(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '_' && i + 1 < text.size() && text[i + 1] >= 'a' && text[i + 1] <= 'z') {
            out.push_back(static_cast<char>(text[i + 1] - 'a' + 'A'));
            i += 2;
            continue;
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

ModelStatus model_status_from_str(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "deprecated")
        return ModelStatus::Deprecated;
    if (lower == "alpha")
        return ModelStatus::Alpha;
    if (lower == "beta")
        return ModelStatus::Beta;
    return ModelStatus::Active;
}

}  // namespace radaviz::api

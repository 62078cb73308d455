#include "radaviz/schema_dialect/dialect.hpp"

#include "radaviz/schema_dialect/keyword.hpp"

#include <algorithm>

namespace radaviz::schema_dialect {

namespace dialects {

namespace {
constexpr std::span<const std::string_view> any_format{};
}

const DialectSpec& openrouter() {
    static const DialectSpec spec{"openrouter", keyword::common_keywords(), any_format, true, false, true, false, false, false, false};
    return spec;
}
const DialectSpec& cohere() {
    static const DialectSpec spec{"cohere", keyword::common_keywords(), keyword::strict_formats(), false, false, false, false, false, true, true};
    return spec;
}
const DialectSpec& github_copilot() {
    static const DialectSpec spec{"github-copilot", keyword::common_keywords(), keyword::strict_formats(), false, false, false, false, false, true, true};
    return spec;
}
const DialectSpec& azure() {
    static const DialectSpec spec{"azure", keyword::common_keywords(), keyword::strict_formats(), false, false, false, false, false, true, true};
    return spec;
}
const DialectSpec& openai() {
    static const DialectSpec spec{"openai", keyword::common_keywords(), keyword::strict_formats(), false, false, false, false, false, true, true};
    return spec;
}
const DialectSpec& anthropic() {
    static const DialectSpec spec{"anthropic", keyword::anthropic_keywords(), any_format, true, false, true, false, false, false, false};
    return spec;
}
const DialectSpec& bedrock() {
    static const DialectSpec spec{"bedrock", keyword::common_keywords(), any_format, false, false, false, true, false, true, false};
    return spec;
}
const DialectSpec& gemini() {
    static const DialectSpec spec{"gemini", keyword::gemini_keywords(), any_format, true, false, false, true, true, true, false};
    return spec;
}
const DialectSpec& antigravity_bridge() {
    static const DialectSpec spec{"antigravity-bridge", keyword::gemini_keywords(), any_format, false, true, true, true, true, true, false};
    return spec;
}

}  // namespace dialects

namespace dialect {

namespace {

using Json = nlohmann::json;

bool contains(std::span<const std::string_view> list, std::string_view name) {
    return std::ranges::find(list, name) != list.end();
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
    return std::ranges::find(list, name) != list.end();
}

void put(Json& out, const std::string& name, Json value) {
    auto held = out.find(name);
    if (held == out.end()) {
        out[name] = std::move(value);
        return;
    }
    if (held->is_array()) {
        if (value.is_array()) {
            for (auto& element : value)
                held->push_back(std::move(element));
        }
        return;
    }
    *held = std::move(value);
}

bool type_is_object(const Json& schema) {
    auto type = schema.find("type");
    if (type == schema.end())
        return false;
    if (type->is_string())
        return type->get_ref<const std::string&>() == "object";
    if (type->is_array())
        return std::ranges::any_of(*type, [](const Json& t) { return t.is_string() && t.get_ref<const std::string&>() == "object"; });
    return false;
}

void merge_all_of(Json& out) {
    auto all = out.find("allOf");
    if (all == out.end())
        return;
    Json branches = std::move(*all);
    out.erase("allOf");
    if (!branches.is_array())
        return;
    Json properties = Json::object();
    if (auto p = out.find("properties"); p != out.end() && p->is_object())
        properties = *p;
    std::vector<std::string> required;
    if (auto r = out.find("required"); r != out.end() && r->is_array()) {
        for (const auto& name : *r) {
            if (name.is_string())
                required.push_back(name.get<std::string>());
        }
    }
    for (const auto& branch : branches) {
        if (!branch.is_object())
            continue;
        if (!out.contains("type") && branch.contains("type"))
            out["type"] = branch["type"];
        if (auto p = branch.find("properties"); p != branch.end() && p->is_object()) {
            for (auto it = p->begin(); it != p->end(); ++it) {
                if (!properties.contains(it.key()))
                    properties[it.key()] = it.value();
            }
        }
        if (auto r = branch.find("required"); r != branch.end() && r->is_array()) {
            for (const auto& name : *r) {
                if (name.is_string() && !contains(required, name.get_ref<const std::string&>()))
                    required.push_back(name.get<std::string>());
            }
        }
    }
    if (!properties.empty())
        out["properties"] = std::move(properties);
    if (!required.empty())
        out["required"] = required;
    else
        out.erase("required");
    prune_dangling_required(out);
}

void flatten_top_level(Json& schema) {
    Json properties = Json::object();
    if (auto p = schema.find("properties"); p != schema.end() && p->is_object())
        properties = *p;
    std::vector<std::string> required;
    bool any = false;
    for (const char* combiner : {"oneOf", "anyOf", "allOf"}) {
        auto found = schema.find(combiner);
        if (found == schema.end())
            continue;
        Json branches = std::move(*found);
        schema.erase(combiner);
        if (!branches.is_array())
            continue;
        any = true;
        const bool is_all = std::string_view(combiner) == "allOf";
        for (const auto& branch : branches) {
            if (!branch.is_object())
                continue;
            if (auto p = branch.find("properties"); p != branch.end() && p->is_object()) {
                for (auto it = p->begin(); it != p->end(); ++it) {
                    if (!properties.contains(it.key()))
                        properties[it.key()] = it.value();
                }
            }
            if (is_all) {
                if (auto r = branch.find("required"); r != branch.end() && r->is_array()) {
                    for (const auto& name : *r) {
                        if (name.is_string() && !contains(required, name.get_ref<const std::string&>()))
                            required.push_back(name.get<std::string>());
                    }
                }
            }
        }
    }
    if (!any)
        return;
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    if (!required.empty()) {
        if (!schema.contains("required"))
            schema["required"] = Json::array();
        auto& list = schema["required"];
        if (list.is_array()) {
            for (const auto& name : required) {
                if (std::ranges::find(list, Json(name)) == list.end())
                    list.push_back(name);
            }
        }
    }
    prune_dangling_required(schema);
}

}  // namespace

void prune_dangling_required(Json& schema) {
    if (!schema.is_object())
        return;
    auto properties = schema.find("properties");
    if (properties == schema.end() || !properties->is_object())
        return;
    auto required = schema.find("required");
    if (required == schema.end() || !required->is_array())
        return;
    Json kept = Json::array();
    for (const auto& name : *required) {
        if (name.is_string() && properties->contains(name.get_ref<const std::string&>()))
            kept.push_back(name);
    }
    if (kept.empty())
        schema.erase("required");
    else
        schema["required"] = std::move(kept);
}

Json walk(const Json& schema, const DialectSpec& spec, const LearnedQuirks& quirks) {
    if (schema.is_array()) {
        Json out = Json::array();
        for (const auto& element : schema)
            out.push_back(walk(element, spec, quirks));
        return out;
    }
    if (!schema.is_object())
        return schema;
    Json out = Json::object();
    for (auto it = schema.begin(); it != schema.end(); ++it) {
        const std::string& key = it.key();
        const Json& value = it.value();
        const std::string name = (key == "oneOf" && spec.one_of_to_any_of) ? std::string("anyOf") : key;
        const bool rejected = contains(quirks.rejected_keywords, key);
        const bool accepted = (keyword::is_always_accepted(name) || contains(spec.keywords, name)) && !rejected;
        if (!accepted && keyword::is_droppable(key)) {
            if (key == "const" && spec.const_to_enum)
                out["enum"] = Json::array({value});
            continue;
        }
        if (key == "format") {
            if (!value.is_string())
                continue;
            const auto& format = value.get_ref<const std::string&>();
            if (!spec.formats.empty() && !contains(spec.formats, format))
                continue;
            if (contains(quirks.rejected_formats, format))
                continue;
            put(out, name, value);
            continue;
        }
        Json walked;
        switch (keyword::keyword_role(key)) {
        case keyword::KeywordRole::OneSchema: walked = walk(value, spec, quirks); break;
        case keyword::KeywordRole::SchemaMap:
            if (value.is_object()) {
                walked = Json::object();
                for (auto entry = value.begin(); entry != value.end(); ++entry)
                    walked[entry.key()] = walk(entry.value(), spec, quirks);
            } else {
                walked = value;
            }
            break;
        case keyword::KeywordRole::SchemaList: walked = walk(value, spec, quirks); break;
        case keyword::KeywordRole::None: walked = value; break;
        }
        put(out, name, std::move(walked));
    }
    if (spec.prune_required)
        prune_dangling_required(out);
    if (spec.merge_all_of)
        merge_all_of(out);
    if (spec.object_properties && type_is_object(out) && !out.contains("properties"))
        out["properties"] = Json::object();
    return out;
}

Json flatten_all_combiners(const Json& schema) {
    if (schema.is_array()) {
        Json out = Json::array();
        for (const auto& element : schema)
            out.push_back(flatten_all_combiners(element));
        return out;
    }
    if (!schema.is_object())
        return schema;
    for (const char* combiner : {"anyOf", "oneOf", "allOf"}) {
        auto found = schema.find(combiner);
        if (found == schema.end() || !found->is_array() || found->empty())
            continue;
        Json branch = flatten_all_combiners(found->front());
        if (!branch.is_object())
            return branch;
        for (auto it = schema.begin(); it != schema.end(); ++it) {
            if (it.key() == combiner)
                continue;
            Json value = flatten_all_combiners(it.value());
            auto held = branch.find(it.key());
            if (held == branch.end()) {
                branch[it.key()] = std::move(value);
            } else if (it.key() == "properties" && held->is_object() && value.is_object() && !value.empty()) {
                for (auto p = value.begin(); p != value.end(); ++p) {
                    if (!held->contains(p.key()))
                        (*held)[p.key()] = p.value();
                }
            }
        }
        prune_dangling_required(branch);
        return branch;
    }
    Json out = Json::object();
    for (auto it = schema.begin(); it != schema.end(); ++it)
        out[it.key()] = flatten_all_combiners(it.value());
    return out;
}

Json apply_with_quirks(const Json& schema, const DialectSpec& spec, const LearnedQuirks& quirks) {
    Json out = walk(schema, spec, quirks);
    if (spec.flatten_all)
        out = flatten_all_combiners(out);
    else if (spec.flatten_top_level && out.is_object())
        flatten_top_level(out);
    if (spec.object_properties) {
        if (!out.is_object() || out.empty())
            out = Json{{"type", "object"}, {"properties", Json::object()}};
    }
    return out;
}

}  // namespace dialect
}  // namespace radaviz::schema_dialect

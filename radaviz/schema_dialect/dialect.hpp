#pragma once

#include <nlohmann/json.hpp>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace radaviz::schema_dialect {

// The JSON Schema subset one provider accepts.
struct DialectSpec {
    std::string_view name;
    std::span<const std::string_view> keywords;
    std::span<const std::string_view> formats;  // empty: every format
    bool flatten_top_level = false;
    bool flatten_all = false;
    bool object_properties = false;
    bool prune_required = false;
    bool const_to_enum = false;
    bool one_of_to_any_of = false;
    bool merge_all_of = false;
};

// What a provider rejected before, per dialect.
struct LearnedQuirks {
    std::vector<std::string> rejected_keywords;
    std::vector<std::string> rejected_formats;
};

namespace dialects {
const DialectSpec& openrouter();
const DialectSpec& cohere();
const DialectSpec& github_copilot();
const DialectSpec& azure();
const DialectSpec& openai();
const DialectSpec& anthropic();
const DialectSpec& bedrock();
const DialectSpec& gemini();
const DialectSpec& antigravity_bridge();
}  // namespace dialects

namespace dialect {

nlohmann::json apply_with_quirks(const nlohmann::json& schema, const DialectSpec& dialect, const LearnedQuirks& quirks);
nlohmann::json walk(const nlohmann::json& schema, const DialectSpec& dialect, const LearnedQuirks& quirks);
nlohmann::json flatten_all_combiners(const nlohmann::json& schema);
void prune_dangling_required(nlohmann::json& schema);

}  // namespace dialect
}  // namespace radaviz::schema_dialect

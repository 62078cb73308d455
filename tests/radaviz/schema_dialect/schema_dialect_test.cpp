// Tool-schema dialects, rejection reading and the learned-quirk store.
#include "scoped_env.hpp"
#include "temp_home.hpp"

#include "radaviz/api/schema_dialect_map.hpp"
#include "radaviz/schema_dialect/quirks.hpp"
#include "radaviz/schema_dialect/schema_dialect.hpp"
#include "util/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace radaviz::schema_dialect;
using nlohmann::json;
using rudevezivi::test_support::ScopedEnv;
using rudevezivi::test_support::TempDir;
namespace fs = std::filesystem;

namespace {

// Each test gets its own quirk file, so nothing learned leaks between tests.
class QuirkFile {
public:
    QuirkFile() : env_("RADAVIZ_SCHEMA_QUIRKS_PATH", (dir_.path() / "nested" / "schema-quirks.json").string()) {}
    fs::path path() const { return dir_.path() / "nested" / "schema-quirks.json"; }

private:
    TempDir dir_;
    ScopedEnv env_;
};

}  // namespace

TEST(SchemaDialect, NormalisationTable) {
    QuirkFile quirks;
    const json A = {{"type", "object"}, {"properties", {{"a", {{"type", "string"}}}}}, {"required", {"a"}}};
    const json B = {{"type", "object"}, {"properties", {{"b", {{"type", "number"}}}}}, {"required", {"b"}}};
    const json C = {{"type", "object"}, {"properties", {{"c", {{"type", "boolean"}}}}}};
    const json string_type = {{"type", "string"}};
    const json named = {{"type", "object"}, {"properties", {{"format", string_type}, {"const", string_type}}}};
    struct Case {
        const char* name;
        const DialectSpec& dialect;
        json schema;
        json expected;
    };
    const std::vector<Case> cases = {
        {"openai merges oneOf into anyOf after its own branches", dialects::openai(),
         json{{"oneOf", {A, B}}, {"anyOf", {C}}}, json{{"anyOf", {C, A, B}}}},
        {"openai keeps strict formats only", dialects::openai(),
         json{{"type", "object"}, {"properties", {{"d", {{"type", "string"}, {"format", "date-time"}}}, {"u", {{"type", "string"}, {"format", "uri"}}}}}},
         json{{"type", "object"}, {"properties", {{"d", {{"type", "string"}, {"format", "date-time"}}}, {"u", {{"type", "string"}}}}}}},
        {"anthropic keeps any string format, never a non-string one", dialects::anthropic(),
         json{{"type", "object"}, {"properties", {{"u", {{"type", "string"}, {"format", "uri"}}}, {"n", {{"type", "string"}, {"format", 5}}}}}},
         json{{"type", "object"}, {"properties", {{"u", {{"type", "string"}, {"format", "uri"}}}, {"n", {{"type", "string"}}}}}}},
        {"gemini turns const into enum ahead of the schema's own values", dialects::gemini(),
         json{{"type", "string"}, {"const", "x"}, {"enum", {"y"}}, {"examples", {"z"}}, {"example", "e"}, {"title", "T"}},
         json{{"type", "string"}, {"enum", {"x", "y"}}, {"example", "e"}, {"title", "T"}}},
        {"gemini flattens a top-level oneOf written as anyOf; allOf is dropped first", dialects::gemini(),
         json{{"oneOf", {A, B}}, {"allOf", {C}}},
         json{{"type", "object"}, {"properties", {{"a", {{"type", "string"}}}, {"b", {{"type", "number"}}}}}}},
        {"anthropic flattens top-level anyOf, keeping only the schema's own required", dialects::anthropic(),
         json{{"type", "object"}, {"required", {"a"}}, {"anyOf", {A, B}}, {"properties", {{"nested", {{"anyOf", {A, B}}}}}}},
         json{{"type", "object"}, {"required", {"a"}},
              {"properties", {{"nested", {{"anyOf", {A, B}}}}, {"a", {{"type", "string"}}}, {"b", {{"type", "number"}}}}}}},
        {"anthropic top-level allOf carries branch requirements", dialects::anthropic(),
         json{{"required", {"own", "ghost"}}, {"properties", {{"own", {{"type", "string"}}}}}, {"allOf", {A, B}}},
         json{{"type", "object"}, {"required", {"own", "a", "b"}},
              {"properties", {{"own", {{"type", "string"}}}, {"a", {{"type", "string"}}}, {"b", {{"type", "number"}}}}}}},
        {"anthropic makes a non-object top level an empty object schema", dialects::anthropic(), json(true),
         json{{"type", "object"}, {"properties", json::object()}}},
        {"openrouter fills properties of nested object types", dialects::openrouter(),
         json{{"type", "object"}, {"properties", {{"o", {{"type", {"object", "null"}}}}}}},
         json{{"type", "object"}, {"properties", {{"o", {{"type", {"object", "null"}}, {"properties", json::object()}}}}}}},
        {"openai merges allOf branches into a schema without properties", dialects::openai(),
         json{{"allOf", {A, {{"properties", {{"b", {{"type", "number"}}}}}}}}},
         json{{"type", "object"}, {"properties", {{"a", {{"type", "string"}}}, {"b", {{"type", "number"}}}}}, {"required", {"a"}}}},
        {"bedrock prunes dangling required names", dialects::bedrock(),
         json{{"properties", {{"a", {{"type", "string"}}}}}, {"required", {"a", "z"}},
              {"items", {{"properties", json::object()}, {"required", {"q"}}}}, {"additionalProperties", {{"required", {"k"}}}}},
         json{{"properties", {{"a", {{"type", "string"}}}}}, {"required", {"a"}}, {"items", {{"properties", json::object()}}},
              {"additionalProperties", {{"required", {"k"}}}}}},
        {"antigravity takes the first branch and keeps the description", dialects::antigravity_bridge(),
         json{{"type", "object"}, {"properties", {{"v", {{"anyOf", {{{"type", "string"}}, {{"type", "number"}}}}, {"description", "value"}}}}}},
         json{{"type", "object"}, {"properties", {{"v", {{"type", "string"}, {"description", "value"}}}}}}},
        {"property names are never keywords", dialects::gemini(), named, named},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalize(c.schema, c.dialect), c.expected) << c.name << "\n" << normalize(c.schema, c.dialect).dump();

    const std::vector<radaviz::core::ToolDefinition> tools = {{"t", "d", json{{"oneOf", {A}}}}};
    EXPECT_EQ(radaviz::api::schema_dialect_map::filter_tools("Anthropic", tools), tools);
    EXPECT_EQ(radaviz::api::schema_dialect_map::filter_tools("ollama", tools), tools);
    EXPECT_EQ(radaviz::api::schema_dialect_map::filter_tools("copilot", tools)[0].input_schema, (json{{"anyOf", {A}}}));
    EXPECT_EQ(radaviz::api::schema_dialect_map::spec_for("google-vertex"), &dialects::gemini());
}

TEST(SchemaDialect, RejectionsTable) {
    struct Case {
        std::string error;
        std::optional<SchemaRejection> expected;
    };
    const std::vector<Case> cases = {
        {R"(Invalid JSON payload. Cannot find field. Unknown name \"exclusiveMinimum\" at x; Unknown name \"propertyNames\"; Unknown name \"exclusiveMinimum\")",
         SchemaRejection{{"exclusiveMinimum", "propertyNames"}, std::nullopt, std::nullopt}},
        {"Invalid schema for function 'get_weather': 'uri' is not a valid format", SchemaRejection{{}, "uri", "get_weather"}},
        {"'patternProperties' is not permitted", SchemaRejection{{"patternProperties"}, std::nullopt, std::nullopt}},
        {"Keys in required are not defined in the schema properties", SchemaRejection{{"required"}, std::nullopt, std::nullopt}},
        {"schema must have a 'type' key", SchemaRejection{}},
        {"tools.0.custom.input_schema: JSON schema is invalid. It must match JSON Schema draft 2020-12", SchemaRejection{{"anyOf"}, std::nullopt, std::nullopt}},
        {"rate limited", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rejection::classify(c.error), c.expected) << c.error;
    EXPECT_TRUE(rejection::is_schema_error("error code: INVALID_FUNCTION_PARAMETERS"));
    EXPECT_FALSE(rejection::is_schema_error("overloaded"));
    EXPECT_EQ(rejection::extract_quoted_before("x 'a' and \"b\" is bad", "is bad"), "b");
    EXPECT_EQ(rejection::extract_quoted_after("for function ' \\tool\\ '", "for function"), "tool");
}

TEST(SchemaDialect, RecoveryLearnsOnceAndStoresOwnerOnly) {
    QuirkFile quirks;
    const auto& gemini = dialects::gemini();
    const std::string rejected = "Invalid schema for function \"search\": 'minimum' is not permitted";
    using K = RecoveryOutcome::Kind;

    const auto first = recover_from_error(rejected, gemini);
    EXPECT_EQ(first.kind, K::StripAndRetry);
    EXPECT_EQ(first.text, "provider `gemini` rejected keyword `minimum` (from tool `search`); stripping it and "
                          "retrying, and remembering it for future requests");
    const auto again = recover_from_error(rejected, gemini);
    EXPECT_EQ(again.kind, K::Unrecoverable);
    EXPECT_EQ(again.text, "provider `gemini` rejected keyword `minimum` again after it was already being "
                          "stripped, so the construct is not what actually failed");

    // The learned keyword is now left out at every depth, but never a load-bearing one.
    EXPECT_EQ(normalize(json{{"type", "object"}, {"minimum", 1},
                             {"properties", {{"x", {{"type", "number"}, {"minimum", 0}, {"description", "d"}}}}}},
                        gemini),
              (json{{"type", "object"}, {"properties", {{"x", {{"type", "number"}, {"description", "d"}}}}}}));
    EXPECT_EQ(normalize(json{{"type", "number"}, {"minimum", 0}}, dialects::bedrock()), (json{{"type", "number"}, {"minimum", 0}}));
    EXPECT_EQ(recover_from_error("Keys in required are not defined in the schema properties", gemini).kind, K::Unrecoverable);
    EXPECT_EQ(recover_from_error("INVALID_FUNCTION_PARAMETERS", gemini).text,
              "provider `gemini` rejected the tool schemas but did not name the construct; the raw error is the only "
              "diagnostic available");
    EXPECT_EQ(recover_from_error("must have a 'type' key", gemini).text,
              "provider `gemini` reported a schema error naming no actionable construct");
    EXPECT_EQ(recover_from_error("overloaded", gemini).kind, K::NotSchemaError);
    EXPECT_EQ(recover_from_error("'uri' is not a valid format", gemini).kind, K::StripAndRetry);
    EXPECT_EQ(recover_from_error("'uri' is not a valid format", gemini).text,
              "provider `gemini` rejected format `uri` again after it was already being stripped, so the construct is "
              "not what actually failed");
    EXPECT_EQ(radaviz::api::schema_dialect_map::recover_description(
                  "openai", "Cannot find field. Unknown name \"additionalProperties\"; Unknown name \"pattern\""),
              "provider `openai` rejected keyword `additionalProperties` and keyword `pattern`; stripping it and "
              "retrying, and remembering it for future requests");

    const auto text = rudevezivi::util::read_file(quirks.path());
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text,
              "{\n  \"dialects\": {\n    \"gemini\": {\n      \"rejected_formats\": [\n        \"uri\"\n      ],\n      "
              "\"rejected_keywords\": [\n        \"minimum\"\n      ]\n    },\n    \"openai\": {\n      "
              "\"rejected_keywords\": [\n        \"additionalProperties\",\n        \"pattern\"\n      ]\n    }\n  }\n}");
    const auto perms = fs::status(quirks.path()).permissions();
    EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    EXPECT_FALSE(quirks::record("openai", "pattern", std::nullopt));
}

TEST(SchemaDialect, StorePathAndMalformedFiles) {
    TempDir dir;
    {
        ScopedEnv env;
        env.set("RADAVIZ_SCHEMA_QUIRKS_PATH", "").set("RADAVIZ_HOME", (dir.path() / "engine").string());
        EXPECT_EQ(quirks::store_path(), dir.path() / "engine" / "schema-quirks.json");
        env.unset("RADAVIZ_HOME").set("HOME", dir.path().string());
        EXPECT_EQ(quirks::store_path(), dir.path() / ".radaviz" / "schema-quirks.json");
    }
    const fs::path broken = dir.path() / "broken.json";
    ASSERT_TRUE(rudevezivi::util::write_file_atomic(broken, "{not json").has_value());
    EXPECT_TRUE(quirks::load_file(broken).dialects.empty());
    ScopedEnv env("RADAVIZ_SCHEMA_QUIRKS_PATH", broken.string());
    EXPECT_TRUE(quirks::learned_for("bedrock").rejected_keywords.empty());
    EXPECT_TRUE(quirks::record("bedrock", "minimum", std::nullopt));
    EXPECT_EQ(quirks::load_file(broken).dialects.at("bedrock").rejected_keywords, std::vector<std::string>{"minimum"});
}

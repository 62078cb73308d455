#include "radaviz/core/content_block.hpp"

#include "radaviz/core/record_json.hpp"

#include <array>

namespace radaviz::core {
namespace {

constexpr std::size_t kind_count = std::variant_size_v<ContentBlock::Value>;
static_assert(std::size(content_block_tags) == kind_count);

// Writes an object member by member: `{"a":1,"b":2}`.
class ObjectWriter {
public:
    explicit ObjectWriter(json::ByteSink& sink) : sink_(sink) {}
    json::ByteSink& key(std::string_view name) {
        sink_.write(first_ ? "{\"" : ",\"");
        first_ = false;
        sink_.write(name);
        sink_.write("\":");
        return sink_;
    }
    void string(std::string_view name, std::string_view value) { json::write_string(key(name), value); }
    void optional_string(std::string_view name, const std::optional<std::string>& value) {
        if (value)
            string(name, *value);
    }
    void boolean(std::string_view name, bool value) { key(name).write(value ? "true" : "false"); }
    void end() { sink_.write(first_ ? "{}" : "}"); }

private:
    json::ByteSink& sink_;
    bool first_ = true;
};

template <class Source>
void write_source(json::ByteSink& sink, const Source& source) {
    ObjectWriter out(sink);
    out.string("type", source.type);
    out.optional_string("media_type", source.media_type);
    out.optional_string("data", source.data);
    out.optional_string("url", source.url);
    out.end();
}

template <class Source>
nlohmann::json source_value(const Source& source) {
    nlohmann::json out = nlohmann::json::object();
    out["type"] = source.type;
    if (source.media_type)
        out["media_type"] = *source.media_type;
    if (source.data)
        out["data"] = *source.data;
    if (source.url)
        out["url"] = *source.url;
    return out;
}

template <class Source>
Read<Source> read_source(const Node& node, std::string_view struct_name) {
    static constexpr Field<Source> fields[] = {
        {"type", "", true, &assign<&Source::type, Source, json::read_string>},
        {"media_type", "", false, &assign_optional<&Source::media_type, Source, json::read_string>},
        {"data", "", false, &assign_optional<&Source::data, Source, json::read_string>},
        {"url", "", false, &assign_optional<&Source::url, Source, json::read_string>},
    };
    return json::read_record_as<Source>(node, fields, {struct_name, 1});
}

Read<ToolResultContent> read_result_content(const Node& node) {
    return read_tool_result_content(node);
}

Read<ResponsesReasoningProvider> read_provider(const Node& node) {
    return read_responses_reasoning_provider(node);
}

Read<CitationsConfig> read_citations(const Node& node) {
    return read_citations_config(node);
}

Read<ImageSource> read_image(const Node& node) {
    return read_image_source(node);
}

Read<DocumentSource> read_document(const Node& node) {
    return read_document_source(node);
}

// Field tables of the kinds: the members after "type", in declaration order, and how many of
// them the positional form must hold.
template <class Kind>
struct KindTable;

#define RADAVIZ_KIND_TABLE(KIND, NAME, MIN, ...)                                             \
    template <>                                                                              \
    struct KindTable<ContentBlock::KIND> {                                                   \
        using K = ContentBlock::KIND;                                                        \
        static constexpr std::string_view shape_name = "struct variant ContentBlock::" NAME; \
        static constexpr std::size_t min_length = MIN;                                       \
        static constexpr Field<K> fields[] = {__VA_ARGS__};                                  \
    };

RADAVIZ_KIND_TABLE(Text, "Text", 1, {"text", "", true, &assign<&K::text, K, json::read_string>})
RADAVIZ_KIND_TABLE(Image, "Image", 1, {"source", "", true, &assign<&K::source, K, read_image>})
RADAVIZ_KIND_TABLE(ToolUse, "ToolUse", 3, {"id", "", true, &assign<&K::id, K, json::read_string>},
                   {"name", "", true, &assign<&K::name, K, json::read_string>},
                   {"input", "", true, &assign<&K::input, K, json::read_any>},
                   {"thought_signature", "", false, &assign_optional<&K::thought_signature, K, json::read_string>})
RADAVIZ_KIND_TABLE(ToolResult, "ToolResult", 3,
                   {"tool_use_id", "", true, &assign<&K::tool_use_id, K, json::read_string>},
                   {"content", "", true, &assign<&K::content, K, read_result_content>},
                   {"is_error", "", false, &assign_optional<&K::is_error, K, json::read_bool>})
RADAVIZ_KIND_TABLE(Thinking, "Thinking", 2, {"thinking", "", true, &assign<&K::thinking, K, json::read_string>},
                   {"signature", "", true, &assign<&K::signature, K, json::read_string>})
RADAVIZ_KIND_TABLE(RedactedThinking, "RedactedThinking", 1,
                   {"data", "", true, &assign<&K::data, K, json::read_string>})
RADAVIZ_KIND_TABLE(ResponsesReasoning, "ResponsesReasoning", 3,
                   {"provider", "", true, &assign<&K::provider, K, read_provider>},
                   {"item_id", "", false, &assign_optional<&K::item_id, K, json::read_string>},
                   {"summary", "", true, &assign<&K::summary, K, json::read_string>},
                   {"encrypted_content", "", false, &assign_optional<&K::encrypted_content, K, json::read_string>})
RADAVIZ_KIND_TABLE(Document, "Document", 4, {"source", "", true, &assign<&K::source, K, read_document>},
                   {"title", "", false, &assign_optional<&K::title, K, json::read_string>},
                   {"context", "", false, &assign_optional<&K::context, K, json::read_string>},
                   {"citations", "", false, &assign_optional<&K::citations, K, read_citations>})
RADAVIZ_KIND_TABLE(UserLocalCommandOutput, "UserLocalCommandOutput", 2,
                   {"command", "", true, &assign<&K::command, K, json::read_string>},
                   {"output", "", true, &assign<&K::output, K, json::read_string>})
RADAVIZ_KIND_TABLE(UserCommand, "UserCommand", 2, {"name", "", true, &assign<&K::name, K, json::read_string>},
                   {"args", "", true, &assign<&K::args, K, json::read_string>})
RADAVIZ_KIND_TABLE(UserMemoryInput, "UserMemoryInput", 2, {"key", "", true, &assign<&K::key, K, json::read_string>},
                   {"value", "", true, &assign<&K::value, K, json::read_string>})
RADAVIZ_KIND_TABLE(SystemAPIError, "SystemAPIError", 2,
                   {"message", "", true, &assign<&K::message, K, json::read_string>},
                   {"retry_secs", "", false, &assign_optional<&K::retry_secs, K, json::read_u32>})
RADAVIZ_KIND_TABLE(CollapsedReadSearch, "CollapsedReadSearch", 3,
                   {"tool_name", "", true, &assign<&K::tool_name, K, json::read_string>},
                   {"paths", "", true, &assign<&K::paths, K, json::read_string_list>},
                   {"n_hidden", "", true, &assign<&K::n_hidden, K, json::read_u64>})
RADAVIZ_KIND_TABLE(TaskAssignment, "TaskAssignment", 3, {"id", "", true, &assign<&K::id, K, json::read_string>},
                   {"subject", "", true, &assign<&K::subject, K, json::read_string>},
                   {"description", "", true, &assign<&K::description, K, json::read_string>})

#undef RADAVIZ_KIND_TABLE

// Reads the members of kind `Index` from an object, or from the elements after the tag.
template <std::size_t Index>
Read<ContentBlock> read_kind(const Node& node) {
    using Kind = std::variant_alternative_t<Index, ContentBlock::Value>;
    using Table = KindTable<Kind>;
    Kind kind{};
    if (auto done = json::read_tagged_members<Kind>(node, kind, Table::fields, {Table::shape_name, Table::min_length});
        !done)
        return std::unexpected(std::move(done).error());
    return ContentBlock(std::move(kind));
}

template <std::size_t... I>
Read<ContentBlock> read_kind_at(std::size_t index, const Node& node, std::index_sequence<I...>) {
    using Reader = Read<ContentBlock> (*)(const Node&);
    static constexpr Reader readers[] = {&read_kind<I>...};
    return readers[index](node);
}

// The kind index named by a tag value; numbers are accepted only on the buffered path.
Read<std::size_t> read_tag(const Node& tag, bool allow_index) {
    if (!allow_index || tag.kind != json::Kind::Unsigned)
        return json::read_variant_index(tag, content_block_tags, json::VariantForm::Name);
    if (tag.unsigned_value < kind_count)
        return static_cast<std::size_t>(tag.unsigned_value);
    return std::unexpected(json::invalid_value(tag, "variant index 0 <= i < 14"));
}

Read<ContentBlock> read_block(const Node& node, bool allow_index) {
    auto tag = json::find_type_tag(node, "internally tagged enum ContentBlock", json::TagForm::ObjectOrArray);
    if (!tag)
        return std::unexpected(std::move(tag).error());
    auto index = read_tag(**tag, allow_index);
    if (!index)
        return std::unexpected(std::move(index).error());
    return read_kind_at(*index, node, std::make_index_sequence<kind_count>{});
}

template <class Wrapper>
Read<std::vector<ContentBlock>> read_untagged_blocks(const Node& node, std::string_view enum_name) {
    auto mismatch = [&] {
        return json::ReadError{"data did not match any variant of untagged enum " + std::string(enum_name),
                               node.offset};
    };
    if (!node.is_array())
        return std::unexpected(mismatch());
    std::vector<ContentBlock> blocks;
    blocks.reserve(node.items.size());
    for (const Node& item : node.items) {
        auto block = read_block(item, true);
        if (!block)
            return std::unexpected(mismatch());
        blocks.push_back(std::move(*block));
    }
    return blocks;
}

void write_blocks(json::ByteSink& sink, const std::vector<ContentBlock>& blocks) {
    sink.write("[");
    bool first = true;
    for (const ContentBlock& block : blocks) {
        if (!first)
            sink.write(",");
        first = false;
        block.serialize(sink);
    }
    sink.write("]");
}

nlohmann::json blocks_value(const std::vector<ContentBlock>& blocks) {
    nlohmann::json out = nlohmann::json::array();
    for (const ContentBlock& block : blocks)
        out.push_back(block.to_value());
    return out;
}

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

bool ToolResultContent::operator==(const ToolResultContent& other) const {
    return value == other.value;
}

std::string_view to_string(ResponsesReasoningProvider provider) {
    return provider == ResponsesReasoningProvider::Codex ? "codex" : "copilot";
}

std::string_view ContentBlock::tag() const {
    return content_block_tags[value.index()];
}

void ContentBlock::serialize(json::ByteSink& sink) const {
    ObjectWriter out(sink);
    out.string("type", tag());
    std::visit(
        Overloaded{
            [&](const Text& b) { out.string("text", b.text); },
            [&](const Image& b) { write_image_source(out.key("source"), b.source); },
            [&](const ToolUse& b) {
                out.string("id", b.id);
                out.string("name", b.name);
                json::write_value(out.key("input"), b.input);
                out.optional_string("thought_signature", b.thought_signature);
            },
            [&](const ToolResult& b) {
                out.string("tool_use_id", b.tool_use_id);
                write_tool_result_content(out.key("content"), b.content);
                if (b.is_error)
                    out.boolean("is_error", *b.is_error);
            },
            [&](const Thinking& b) {
                out.string("thinking", b.thinking);
                out.string("signature", b.signature);
            },
            [&](const RedactedThinking& b) { out.string("data", b.data); },
            [&](const ResponsesReasoning& b) {
                out.string("provider", to_string(b.provider));
                out.optional_string("item_id", b.item_id);
                out.string("summary", b.summary);
                out.optional_string("encrypted_content", b.encrypted_content);
            },
            [&](const Document& b) {
                write_document_source(out.key("source"), b.source);
                out.optional_string("title", b.title);
                out.optional_string("context", b.context);
                if (b.citations)
                    out.key("citations").write(b.citations->enabled ? "{\"enabled\":true}" : "{\"enabled\":false}");
            },
            [&](const UserLocalCommandOutput& b) {
                out.string("command", b.command);
                out.string("output", b.output);
            },
            [&](const UserCommand& b) {
                out.string("name", b.name);
                out.string("args", b.args);
            },
            [&](const UserMemoryInput& b) {
                out.string("key", b.key);
                out.string("value", b.value);
            },
            [&](const SystemAPIError& b) {
                out.string("message", b.message);
                if (b.retry_secs)
                    json::write_unsigned(out.key("retry_secs"), *b.retry_secs);
            },
            [&](const CollapsedReadSearch& b) {
                out.string("tool_name", b.tool_name);
                auto& sink = out.key("paths");
                sink.write("[");
                for (std::size_t i = 0; i < b.paths.size(); ++i) {
                    if (i > 0)
                        sink.write(",");
                    json::write_string(sink, b.paths[i]);
                }
                sink.write("]");
                json::write_unsigned(out.key("n_hidden"), b.n_hidden);
            },
            [&](const TaskAssignment& b) {
                out.string("id", b.id);
                out.string("subject", b.subject);
                out.string("description", b.description);
            },
        },
        value);
    out.end();
}

std::string ContentBlock::to_json_string() const {
    std::string out;
    json::StringSink sink(out);
    serialize(sink);
    return out;
}

nlohmann::json ContentBlock::to_value() const {
    nlohmann::json out = nlohmann::json::object();
    out["type"] = std::string(tag());
    auto optional = [&](const char* key, const std::optional<std::string>& v) {
        if (v)
            out[key] = *v;
    };
    std::visit(Overloaded{
                   [&](const Text& b) { out["text"] = b.text; },
                   [&](const Image& b) { out["source"] = source_value(b.source); },
                   [&](const ToolUse& b) {
                       out["id"] = b.id;
                       out["name"] = b.name;
                       out["input"] = b.input;
                       optional("thought_signature", b.thought_signature);
                   },
                   [&](const ToolResult& b) {
                       out["tool_use_id"] = b.tool_use_id;
                       if (b.content.is_text())
                           out["content"] = b.content.text();
                       else
                           out["content"] = blocks_value(b.content.blocks());
                       if (b.is_error)
                           out["is_error"] = *b.is_error;
                   },
                   [&](const Thinking& b) {
                       out["thinking"] = b.thinking;
                       out["signature"] = b.signature;
                   },
                   [&](const RedactedThinking& b) { out["data"] = b.data; },
                   [&](const ResponsesReasoning& b) {
                       out["provider"] = std::string(to_string(b.provider));
                       optional("item_id", b.item_id);
                       out["summary"] = b.summary;
                       optional("encrypted_content", b.encrypted_content);
                   },
                   [&](const Document& b) {
                       out["source"] = source_value(b.source);
                       optional("title", b.title);
                       optional("context", b.context);
                       if (b.citations)
                           out["citations"] = nlohmann::json{{"enabled", b.citations->enabled}};
                   },
                   [&](const UserLocalCommandOutput& b) {
                       out["command"] = b.command;
                       out["output"] = b.output;
                   },
                   [&](const UserCommand& b) {
                       out["name"] = b.name;
                       out["args"] = b.args;
                   },
                   [&](const UserMemoryInput& b) {
                       out["key"] = b.key;
                       out["value"] = b.value;
                   },
                   [&](const SystemAPIError& b) {
                       out["message"] = b.message;
                       if (b.retry_secs)
                           out["retry_secs"] = *b.retry_secs;
                   },
                   [&](const CollapsedReadSearch& b) {
                       out["tool_name"] = b.tool_name;
                       out["paths"] = b.paths;
                       out["n_hidden"] = b.n_hidden;
                   },
                   [&](const TaskAssignment& b) {
                       out["id"] = b.id;
                       out["subject"] = b.subject;
                       out["description"] = b.description;
                   },
               },
               value);
    return out;
}

std::expected<ContentBlock, std::string> ContentBlock::deserialize(const nlohmann::json& value) {
    auto block = read_block(json::from_value(value), false);
    if (!block)
        return std::unexpected(std::move(block).error().message);
    return std::move(*block);
}

std::expected<ContentBlock, std::string> ContentBlock::deserialize(const nlohmann::ordered_json& value) {
    auto block = read_block(json::from_value(value), false);
    if (!block)
        return std::unexpected(std::move(block).error().message);
    return std::move(*block);
}

Read<ContentBlock> ContentBlock::read_buffered(const Node& node) {
    return read_block(node, true);
}

std::uint64_t estimate_block_chars(const ContentBlock& block) {
    constexpr std::uint64_t fixed = 200;
    return std::visit(Overloaded{
                          [](const ContentBlock::Text& b) -> std::uint64_t { return b.text.size(); },
                          [](const ContentBlock::ToolUse& b) -> std::uint64_t {
                              return b.name.size() + json::compact_text(b.input).size();
                          },
                          [](const ContentBlock::ToolResult& b) -> std::uint64_t {
                              if (b.content.is_text())
                                  return b.content.text().size();
                              return estimate_blocks_chars(b.content.blocks());
                          },
                          [](const ContentBlock::Thinking& b) -> std::uint64_t { return b.thinking.size(); },
                          [](const ContentBlock::RedactedThinking& b) -> std::uint64_t { return b.data.size(); },
                          [](const ContentBlock::ResponsesReasoning& b) -> std::uint64_t { return b.summary.size(); },
                          [](const auto&) -> std::uint64_t { return fixed; },
                      },
                      block.value);
}

std::uint64_t estimate_blocks_chars(const std::vector<ContentBlock>& blocks) {
    std::uint64_t total = 0;
    for (const ContentBlock& block : blocks)
        total += estimate_block_chars(block);
    return total;
}

void write_image_source(json::ByteSink& sink, const ImageSource& source) {
    write_source(sink, source);
}

void write_document_source(json::ByteSink& sink, const DocumentSource& source) {
    write_source(sink, source);
}

void write_tool_result_content(json::ByteSink& sink, const ToolResultContent& content) {
    if (content.is_text())
        json::write_string(sink, content.text());
    else
        write_blocks(sink, content.blocks());
}

Read<ImageSource> read_image_source(const Node& node) {
    return read_source<ImageSource>(node, "struct ImageSource");
}

Read<DocumentSource> read_document_source(const Node& node) {
    return read_source<DocumentSource>(node, "struct DocumentSource");
}

Read<CitationsConfig> read_citations_config(const Node& node) {
    static constexpr Field<CitationsConfig> fields[] = {
        {"enabled", "", true, &assign<&CitationsConfig::enabled, CitationsConfig, json::read_bool>},
    };
    return json::read_record_as<CitationsConfig>(node, fields, {"struct CitationsConfig", 1});
}

Read<ResponsesReasoningProvider> read_responses_reasoning_provider(const Node& node) {
    static constexpr std::string_view names[] = {"codex", "copilot"};
    return json::read_unit_variant<ResponsesReasoningProvider>(node, names);
}

Read<ToolResultContent> read_tool_result_content(const Node& node) {
    if (node.is_string())
        return ToolResultContent{node.text};
    auto blocks = read_untagged_blocks<ToolResultContent>(node, "ToolResultContent");
    if (!blocks)
        return std::unexpected(std::move(blocks).error());
    return ToolResultContent{std::move(*blocks)};
}

Read<std::vector<ContentBlock>> read_block_list(const Node& node) {
    return read_untagged_blocks<void>(node, "MessageContent");
}

}  // namespace radaviz::core

#include "radaviz/core/message.hpp"

#include "radaviz/core/hash_writer.hpp"
#include "radaviz/core/record_json.hpp"

namespace radaviz::core {
namespace {

Read<Role> read_role(const Node& node) {
    static constexpr std::string_view names[] = {"user", "assistant"};
    return json::read_unit_variant<Role>(node, names);
}

Read<MessageContent> read_content(const Node& node) {
    if (node.is_string())
        return MessageContent{node.text};
    auto blocks = read_block_list(node);
    if (!blocks)
        return std::unexpected(std::move(blocks).error());
    return MessageContent{std::move(*blocks)};
}

Read<MessageCost> read_cost(const Node& node) {
    using C = MessageCost;
    static constexpr Field<C> fields[] = {
        {"input_tokens", "", true, &assign<&C::input_tokens, C, json::read_u64>},
        {"output_tokens", "", true, &assign<&C::output_tokens, C, json::read_u64>},
        {"cache_creation_input_tokens", "", true, &assign<&C::cache_creation_input_tokens, C, json::read_u64>},
        {"cache_read_input_tokens", "", true, &assign<&C::cache_read_input_tokens, C, json::read_u64>},
        {"cost_usd", "", true, &assign<&C::cost_usd, C, json::read_f64>},
    };
    return json::read_record_as<C>(node, fields, {"struct MessageCost", 5});
}

Read<std::vector<std::filesystem::path>> read_paths(const Node& node) {
    auto texts = json::read_string_list(node);
    if (!texts)
        return std::unexpected(std::move(texts).error());
    return std::vector<std::filesystem::path>(texts->begin(), texts->end());
}

template <class T>
std::expected<T, std::string> parse_with(std::string_view text) {
    auto tree = json::parse(text);
    if (!tree)
        return std::unexpected(std::move(tree).error());
    auto read = T::read(*tree);
    if (!read)
        return std::unexpected(json::with_position(read.error(), text));
    return std::move(*read);
}

template <class T, class J>
std::expected<T, std::string> read_value(const J& value) {
    auto read = T::read(json::from_value(value));
    if (!read)
        return std::unexpected(std::move(read).error().message);
    return std::move(*read);
}

}  // namespace

std::string_view to_string(Role role) {
    return role == Role::User ? "user" : "assistant";
}

std::string Message::get_all_text() const {
    if (content.is_text())
        return content.text();
    std::string out;
    for (const ContentBlock& block : content.blocks()) {
        if (const auto* text = block.as<ContentBlock::Text>())
            out += text->text;
    }
    return out;
}

std::vector<ContentBlock> Message::content_blocks() const {
    if (content.is_text())
        return {ContentBlock::text_block(content.text())};
    return content.blocks();
}

std::vector<std::reference_wrapper<const ContentBlock>> Message::get_tool_use_blocks() const {
    std::vector<std::reference_wrapper<const ContentBlock>> out;
    if (content.is_text())
        return out;
    for (const ContentBlock& block : content.blocks()) {
        if (block.is<ContentBlock::ToolUse>())
            out.emplace_back(block);
    }
    return out;
}

std::expected<void, WriteError> write_patch(json::ByteSink& sink, const Patch& patch) {
    sink.write("{\"hash\":");
    json::write_string(sink, patch.hash);
    sink.write(",\"files\":[");
    for (std::size_t i = 0; i < patch.files.size(); ++i) {
        const std::string& native = patch.files[i].native();
        if (!json::is_valid_utf8(native))
            return std::unexpected(WriteError{"path contains invalid UTF-8 characters"});
        if (i > 0)
            sink.write(",");
        json::write_string(sink, native);
    }
    sink.write("]}");
    return {};
}

Read<Patch> read_patch(const Node& node) {
    static constexpr Field<Patch> fields[] = {
        {"hash", "", true, &assign<&Patch::hash, Patch, json::read_string>},
        {"files", "", true, &assign<&Patch::files, Patch, read_paths>},
    };
    return json::read_record_as<Patch>(node, fields, {"struct Patch", 2});
}

std::expected<void, WriteError> Message::serialize(json::ByteSink& sink) const {
    sink.write(role == Role::User ? "{\"role\":\"user\",\"content\":" : "{\"role\":\"assistant\",\"content\":");
    if (content.is_text()) {
        json::write_string(sink, content.text());
    } else {
        sink.write("[");
        bool first = true;
        for (const ContentBlock& block : content.blocks()) {
            if (!first)
                sink.write(",");
            first = false;
            block.serialize(sink);
        }
        sink.write("]");
    }
    if (uuid) {
        sink.write(",\"uuid\":");
        json::write_string(sink, *uuid);
    }
    if (cost) {
        sink.write(",\"cost\":{\"input_tokens\":");
        json::write_unsigned(sink, cost->input_tokens);
        sink.write(",\"output_tokens\":");
        json::write_unsigned(sink, cost->output_tokens);
        sink.write(",\"cache_creation_input_tokens\":");
        json::write_unsigned(sink, cost->cache_creation_input_tokens);
        sink.write(",\"cache_read_input_tokens\":");
        json::write_unsigned(sink, cost->cache_read_input_tokens);
        sink.write(",\"cost_usd\":");
        json::write_double(sink, cost->cost_usd);
        sink.write("}");
    }
    if (snapshot_patch) {
        sink.write(",\"snapshot_patch\":");
        if (auto done = write_patch(sink, *snapshot_patch); !done)
            return done;
    }
    sink.write("}");
    return {};
}

std::expected<std::string, WriteError> Message::to_json_string() const {
    std::string out;
    json::StringSink sink(out);
    if (auto done = serialize(sink); !done)
        return std::unexpected(std::move(done).error());
    return out;
}

Read<Message> Message::read(const Node& node) {
    using M = Message;
    static constexpr Field<M> fields[] = {
        {"role", "", true, &assign<&M::role, M, read_role>},
        {"content", "", true, &assign<&M::content, M, read_content>},
        {"uuid", "", false, &assign_optional<&M::uuid, M, json::read_string>},
        {"cost", "", false, &assign_optional<&M::cost, M, read_cost>},
        {"snapshot_patch", "", false, &assign_optional<&M::snapshot_patch, M, read_patch>},
    };
    return json::read_record_as<M>(node, fields, {"struct Message", 2});
}

std::expected<Message, std::string> Message::parse(std::string_view text) {
    return parse_with<Message>(text);
}

std::expected<Message, std::string> Message::from_value(const nlohmann::json& value) {
    return read_value<Message>(value);
}

std::expected<Message, std::string> Message::from_value(const nlohmann::ordered_json& value) {
    return read_value<Message>(value);
}

Read<UsageInfo> UsageInfo::read(const Node& node) {
    using U = UsageInfo;
    static constexpr Field<U> fields[] = {
        {"input_tokens", "", true, &assign<&U::input_tokens, U, json::read_u64>},
        {"output_tokens", "", true, &assign<&U::output_tokens, U, json::read_u64>},
        {"cache_creation_input_tokens", "", false, &assign<&U::cache_creation_input_tokens, U, json::read_u64>},
        {"cache_read_input_tokens", "", false, &assign<&U::cache_read_input_tokens, U, json::read_u64>},
    };
    return json::read_record_as<U>(node, fields, {"struct UsageInfo", 2});
}

std::expected<UsageInfo, std::string> UsageInfo::parse(std::string_view text) {
    return parse_with<UsageInfo>(text);
}

std::expected<UsageInfo, std::string> UsageInfo::from_value(const nlohmann::json& value) {
    return read_value<UsageInfo>(value);
}

std::expected<UsageInfo, std::string> UsageInfo::from_value(const nlohmann::ordered_json& value) {
    return read_value<UsageInfo>(value);
}

namespace session_journal {

std::uint64_t message_hash(const Message& message) {
    HashWriter writer;
    (void)message.serialize(writer);
    return writer.finish();
}

}  // namespace session_journal
}  // namespace radaviz::core

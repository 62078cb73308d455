#include "radaviz/tools/tool.hpp"

#include <array>
#include <shared_mutex>
#include <unordered_map>

namespace radaviz::tools {

ToolResult ToolResult::success(std::string text) {
    ToolResult result;
    result.content = std::move(text);
    return result;
}

ToolResult ToolResult::error(std::string text) {
    ToolResult result;
    result.content = std::move(text);
    result.is_error = true;
    return result;
}

ToolResult ToolResult::with_metadata(nlohmann::json value) && {
    metadata = std::move(value);
    return std::move(*this);
}

core::ToolDefinition Tool::to_definition() const {
    return core::ToolDefinition{std::string(name()), std::string(description()), input_schema()};
}

namespace {

struct ShellStateRegistry {
    static constexpr std::size_t shard_count = 16;
    struct Shard {
        std::shared_mutex mutex;
        std::unordered_map<std::string, std::shared_ptr<ShellState>> states;
    };
    std::array<Shard, shard_count> shards;
};

ShellStateRegistry& shell_registry() {
    static ShellStateRegistry registry;
    return registry;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Decodes one UTF-8 character at `i` (advancing it); an invalid byte comes back as itself.
char32_t next_char(std::string_view text, std::size_t& i, std::size_t& length) {
    const auto byte = static_cast<unsigned char>(text[i]);
    length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 1;
    if (i + length > text.size())
        length = 1;
    char32_t c = length == 1 ? byte : byte & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k)
        c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += length;
    return c;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

std::shared_ptr<ShellState> session_shell_state(std::string_view session_id) {
    auto& registry = shell_registry();
    auto& shard = registry.shards[std::hash<std::string_view>{}(session_id) % ShellStateRegistry::shard_count];
    {
        std::shared_lock lock(shard.mutex);
        if (auto found = shard.states.find(std::string(session_id)); found != shard.states.end())
            return found->second;
    }
    std::unique_lock lock(shard.mutex);
    auto& slot = shard.states[std::string(session_id)];
    if (!slot)
        slot = std::make_shared<ShellState>();
    return slot;
}

std::string completion_notice(std::string_view tag, const std::vector<std::pair<std::string, std::string>>& attributes,
                              std::string_view body) {
    std::string out = "<";
    out += tag;
    for (const auto& [name, value] : attributes) {
        out += ' ';
        out += name;
        out += "=\"";
        for (std::size_t i = 0; i < value.size();) {
            const std::size_t start = i;
            std::size_t length = 0;
            const char32_t c = next_char(value, i, length);
            if (is_control(c))
                out += ' ';
            else if (c == '&')
                out += "&amp;";
            else if (c == '"')
                out += "&quot;";
            else if (c == '<')
                out += "&lt;";
            else
                out.append(value, start, length);
        }
        out += '"';
    }
    out += ">\n";
    // Trailing Unicode white space goes.
    std::size_t end = 0;
    for (std::size_t i = 0; i < body.size();) {
        std::size_t length = 0;
        const char32_t c = next_char(body, i, length);
        if (!is_unicode_space(c))
            end = i;
    }
    for (char c : body.substr(0, end)) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    out += "\n</";
    out += tag;
    out += '>';
    return out;
}

}  // namespace radaviz::tools

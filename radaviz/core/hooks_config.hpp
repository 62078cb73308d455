#pragma once

#include "radaviz/core/json_reader.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace radaviz::core::config {

// The engine events a user can attach shell commands to.
class HookEvent {
public:
    enum Value : std::uint8_t {
        PreToolUse,
        PostToolUse,
        UserPromptSubmit,
        Stop,
        SubagentStop,
        SessionStart,
        SessionEnd,
        Notification,
        PreCompact,
        PostModelTurn,
    };
    constexpr HookEvent(Value value) : value_(value) {}  // NOLINT: events convert from their values
    constexpr Value value() const { return value_; }
    // The event with exactly this name (no case folding, no trimming).
    static std::optional<HookEvent> from_name(std::string_view name);
    std::string_view name() const;
    constexpr bool operator==(const HookEvent&) const = default;
    constexpr auto operator<=>(const HookEvent&) const = default;

private:
    Value value_;
};

enum class HookType : std::uint8_t { Command };

struct HookCommand {
    HookType type = HookType::Command;
    std::string command;
    std::optional<std::uint64_t> timeout;  // seconds; the runner applies 60 when none or 0
    // Plugin name and root folder of hooks a plugin contributes; never in JSON.
    std::optional<std::pair<std::string, std::string>> plugin_source;
    bool operator==(const HookCommand&) const = default;
};

struct HookMatcher {
    std::optional<std::string> matcher;  // tool-name pattern; none matches every call
    std::vector<HookCommand> hooks;
    bool operator==(const HookMatcher&) const = default;
};

using HookMap = std::map<HookEvent, std::vector<HookMatcher>>;

struct HookMapReading {
    HookMap map;
    std::vector<std::string> warnings;
};

// Reads the hooks section leniently: malformed parts are left out with a warning; never fails.
HookMapReading parse_hook_map(const json::Node& value);
// parse_hook_map, with each warning logged as "settings: <warning>".
HookMap deserialize_hook_map(const json::Node& value);

json::Read<HookMatcher> read_hook_matcher(const json::Node& node);
json::Read<HookCommand> read_hook_command(const json::Node& node);
nlohmann::ordered_json to_json(const HookCommand& command);
nlohmann::ordered_json to_json(const HookMatcher& matcher);
nlohmann::ordered_json hook_map_to_json(const HookMap& map);

}  // namespace radaviz::core::config

#include "radaviz/core/hooks_config.hpp"

#include "radaviz/core/record_json.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace radaviz::core::config {
namespace {

constexpr std::string_view event_names[] = {"PreToolUse",   "PostToolUse", "UserPromptSubmit", "Stop",
                                            "SubagentStop", "SessionStart", "SessionEnd",      "Notification",
                                            "PreCompact",   "PostModelTurn"};

Read<HookType> read_hook_type(const Node& node) {
    static constexpr std::string_view names[] = {"command"};
    return json::read_unit_variant<HookType>(node, names, json::VariantForm::NameOrUnitObject);
}

Read<std::vector<HookCommand>> read_commands(const Node& node) {
    return json::read_list<HookCommand>(node, read_hook_command);
}

// The hooks section is read as a JSON value whose objects keep one value per key, the later
// one when a key repeats (inside matchers and commands too).
Node keep_later_values(const Node& node) {
    Node out = node;
    out.items.clear();
    out.keys.clear();
    if (node.is_array()) {
        for (const Node& item : node.items)
            out.items.push_back(keep_later_values(item));
        return out;
    }
    if (!node.is_object())
        return node;
    for (std::size_t i = 0; i < node.items.size(); ++i) {
        const auto earlier = std::find(out.keys.begin(), out.keys.end(), node.keys[i]);
        if (earlier != out.keys.end()) {
            const auto at = static_cast<std::size_t>(earlier - out.keys.begin());
            out.keys.erase(earlier);
            out.items.erase(out.items.begin() + static_cast<std::ptrdiff_t>(at));
        }
        out.keys.push_back(node.keys[i]);
        out.items.push_back(keep_later_values(node.items[i]));
    }
    return out;
}

}  // namespace

std::optional<HookEvent> HookEvent::from_name(std::string_view name) {
    for (std::size_t i = 0; i < std::size(event_names); ++i) {
        if (event_names[i] == name)
            return HookEvent(static_cast<Value>(i));
    }
    return std::nullopt;
}

std::string_view HookEvent::name() const {
    return event_names[value_];
}

Read<HookCommand> read_hook_command(const Node& node) {
    using C = HookCommand;
    static constexpr Field<C> fields[] = {
        {"type", "", false, &assign<&C::type, C, read_hook_type>},
        {"command", "", true, &assign<&C::command, C, json::read_string>},
        {"timeout", "", false, &assign_optional<&C::timeout, C, json::read_u64>},
    };
    return json::read_record_as<C>(node, fields, {"struct HookCommand", 2});
}

Read<HookMatcher> read_hook_matcher(const Node& node) {
    using M = HookMatcher;
    static constexpr Field<M> fields[] = {
        {"matcher", "", false, &assign_optional<&M::matcher, M, json::read_string>},
        {"hooks", "", true, &assign<&M::hooks, M, read_commands>},
    };
    return json::read_record_as<M>(node, fields, {"struct HookMatcher", 2});
}

HookMapReading parse_hook_map(const Node& value) {
    HookMapReading out;
    if (value.is_null())
        return out;
    if (!value.is_object()) {
        out.warnings.emplace_back("hooks must be an object of event name to matcher list");
        return out;
    }
    // A repeated key keeps its last value; keys are visited in ascending byte order.
    std::map<std::string_view, const Node*> members;
    for (std::size_t i = 0; i < value.keys.size(); ++i)
        members.insert_or_assign(value.keys[i], &value.items[i]);
    for (const auto& [key, node] : members) {
        auto event = HookEvent::from_name(key);
        if (!event) {
            out.warnings.push_back(fmt::format("unsupported hook event '{}' skipped", key));
            continue;
        }
        if (!node->is_array()) {
            out.warnings.push_back(fmt::format("hooks.{} must be an array; skipped", key));
            continue;
        }
        for (const Node& item : node->items) {
            auto matcher = read_hook_matcher(keep_later_values(item));
            if (!matcher) {
                out.warnings.push_back(fmt::format("hooks.{}: entry skipped: {}", key, matcher.error().message));
                continue;
            }
            out.map[*event].push_back(std::move(*matcher));
        }
    }
    return out;
}

HookMap deserialize_hook_map(const Node& value) {
    auto reading = parse_hook_map(value);
    for (const std::string& warning : reading.warnings)
        spdlog::warn("settings: {}", warning);
    return std::move(reading.map);
}

Json to_json(const HookCommand& command) {
    Json out = Json::object();
    out["type"] = "command";
    out["command"] = command.command;
    if (command.timeout)
        out["timeout"] = *command.timeout;
    return out;
}

Json to_json(const HookMatcher& matcher) {
    Json out = Json::object();
    if (matcher.matcher)
        out["matcher"] = *matcher.matcher;
    out["hooks"] = list_to_json(matcher.hooks);
    return out;
}

Json hook_map_to_json(const HookMap& map) {
    Json out = Json::object();
    for (const auto& [event, matchers] : map)
        out[std::string(event.name())] = list_to_json(matchers);
    return out;
}

}  // namespace radaviz::core::config

#include "radaviz/core/hooks_config.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace radaviz::core::config {
namespace {

using json::assign;
using json::assign_optional;
using json::Field;
using json::Node;
using json::Read;

constexpr std::string_view event_names[] = {"PreToolUse",   "PostToolUse", "UserPromptSubmit", "Stop",
                                            "SubagentStop", "SessionStart", "SessionEnd",      "Notification",
                                            "PreCompact",   "PostModelTurn"};

Read<HookType> read_hook_type(const Node& node) {
    static constexpr std::string_view names[] = {"command"};
    if (node.is_string()) {
        if (node.text == names[0])
            return HookType::Command;
        return std::unexpected(json::unknown_variant(node.text, names, node.offset));
    }
    // The generic enumeration form: {"command": null}.
    if (node.is_object() && node.items.size() == 1 && node.items[0].is_null()) {
        if (node.keys[0] == names[0])
            return HookType::Command;
        return std::unexpected(json::unknown_variant(node.keys[0], names, node.offset));
    }
    return std::unexpected(json::invalid_type(node, "variant identifier"));
}

Read<std::vector<HookCommand>> read_commands(const Node& node) {
    if (!node.is_array())
        return std::unexpected(json::invalid_type(node, "a sequence"));
    std::vector<HookCommand> out;
    for (const Node& item : node.items) {
        auto command = read_hook_command(item);
        if (!command)
            return std::unexpected(std::move(command).error());
        out.push_back(std::move(*command));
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
    C command;
    if (auto done = json::read_record<C>(node, command, fields, {"struct HookCommand", 2}); !done)
        return std::unexpected(std::move(done).error());
    return command;
}

Read<HookMatcher> read_hook_matcher(const Node& node) {
    using M = HookMatcher;
    static constexpr Field<M> fields[] = {
        {"matcher", "", false, &assign_optional<&M::matcher, M, json::read_string>},
        {"hooks", "", true, &assign<&M::hooks, M, read_commands>},
    };
    M matcher;
    if (auto done = json::read_record<M>(node, matcher, fields, {"struct HookMatcher", 2}); !done)
        return std::unexpected(std::move(done).error());
    return matcher;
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
            auto matcher = read_hook_matcher(item);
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

nlohmann::ordered_json to_json(const HookCommand& command) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["type"] = "command";
    out["command"] = command.command;
    if (command.timeout)
        out["timeout"] = *command.timeout;
    return out;
}

nlohmann::ordered_json to_json(const HookMatcher& matcher) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (matcher.matcher)
        out["matcher"] = *matcher.matcher;
    nlohmann::ordered_json hooks = nlohmann::ordered_json::array();
    for (const HookCommand& command : matcher.hooks)
        hooks.push_back(to_json(command));
    out["hooks"] = std::move(hooks);
    return out;
}

nlohmann::ordered_json hook_map_to_json(const HookMap& map) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [event, matchers] : map) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const HookMatcher& matcher : matchers)
            list.push_back(to_json(matcher));
        out[std::string(event.name())] = std::move(list);
    }
    return out;
}

}  // namespace radaviz::core::config

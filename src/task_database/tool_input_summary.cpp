#include "task_database/tool_input_summary.hpp"

#include <fmt/format.h>

#include <cctype>
#include <set>

namespace rudevezivi::task_database::ai_storage {
namespace {

using nlohmann::json;

constexpr std::size_t publish_input_limit = 67'108'864;
constexpr std::size_t input_limit = 65'536;
constexpr std::size_t summary_char_limit = 2'048;
constexpr std::size_t max_key_chars = 48;
constexpr std::size_t max_top_level_keys = 50;
constexpr std::size_t expand_depth = 2;
// Same nesting limit as the JSON reader used elsewhere: 127 open containers at most.
constexpr std::size_t max_nesting = 127;

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text)
        if ((c & 0xc0) != 0x80)
            ++count;
    return count;
}

std::string compact(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Rejects inputs nested deeper than the reader allows before any parsing work.
bool nesting_within_limit(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_nesting)
                return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

}  // namespace

std::string shape_label(const json& value) {
    switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    case json::value_t::string: return "string";
    case json::value_t::object: return "object";
    case json::value_t::array: {
        if (value.empty())
            return "array[0]";
        const std::string first = shape_label(value.front());
        for (std::size_t i = 1; i < value.size(); ++i)
            if (shape_label(value[i]) != first)
                return fmt::format("array<mixed>[{}]", value.size());
        return fmt::format("array<{}>[{}]", first, value.size());
    }
    default: return "null";
    }
}

std::string sanitize_key(std::string_view key) {
    if (key.empty() || key.size() > max_key_chars)
        return "<key>";
    for (unsigned char c : key) {
        if (!(std::isalnum(c) && c < 0x80) && c != '-' && c != '.' && c != '_')
            return "<key>";
    }
    return std::string(key);
}

json summarize_shape(const json& value, std::size_t depth) {
    if (depth < expand_depth && value.is_object()) {
        json out = json::object();
        for (const auto& [key, member] : value.items())
            out[sanitize_key(key)] = summarize_shape(member, depth + 1);
        return out;
    }
    return shape_label(value);
}

std::vector<std::string> publish_platforms(const json& targets) {
    std::vector<std::string> out;
    if (!targets.is_array())
        return out;
    for (const auto& target : targets) {
        if (!target.is_object())
            continue;
        auto it = target.find("platform");
        if (it != target.end() && it->is_string())
            out.push_back(sanitize_key(it->get<std::string>()));
    }
    return out;
}

std::optional<std::string> summarize_tool_input(std::string_view tool_name, std::string_view input_json) {
    const bool publish = tool_name == "PublishToPlatform";
    const std::size_t limit = publish ? publish_input_limit : input_limit;
    if (input_json.size() > limit)
        return compact(json{{"len", input_json.size()}, {"reason", "input_too_large"}, {"skipped", true}});
    if (!nesting_within_limit(input_json))
        return std::nullopt;
    json input = json::parse(input_json.begin(), input_json.end(), nullptr, false);
    if (input.is_discarded())
        return std::nullopt;
    if (!input.is_object())
        return compact(json{{"shape", shape_label(input)}});

    json summary = json::object();
    if (publish) {
        if (auto targets = input.find("targets"); targets != input.end() && targets->is_array()) {
            auto platforms = publish_platforms(*targets);
            if (!platforms.empty())
                summary["platforms"] = platforms;
        }
        std::vector<std::pair<std::string, const json*>> payloads;
        for (const auto& [key, member] : input.items())
            if (std::string_view(key).ends_with("_payload") && member.is_object())
                payloads.emplace_back(key, &member);
        if (payloads.empty()) {
            summary["shape"] = summarize_shape(input, 0);
        } else if (payloads.size() == 1) {
            summary["payload"] = summarize_shape(*payloads.front().second, 1);
        } else {
            json all = json::object();
            for (const auto& [name, payload] : payloads)
                all[name] = summarize_shape(*payload, 1);
            summary["payloads"] = std::move(all);
        }
    } else {
        summary["shape"] = summarize_shape(input, 0);
    }

    std::string text = compact(summary);
    const std::size_t chars = char_count(text);
    if (chars <= summary_char_limit)
        return text;

    std::vector<std::string> keys;
    std::set<std::string> seen;
    for (const auto& [key, member] : input.items()) {
        if (keys.size() == max_top_level_keys)
            break;
        auto name = sanitize_key(key);
        if (seen.insert(name).second)
            keys.push_back(std::move(name));
    }
    json fallback{{"truncated", true}, {"chars", chars}, {"top_level_key_count", input.size()}};
    for (;;) {
        fallback["top_level_keys"] = keys;
        text = compact(fallback);
        if (char_count(text) <= summary_char_limit || keys.empty())
            return text;
        keys.pop_back();
    }
}

}  // namespace rudevezivi::task_database::ai_storage

#include "agent_tools/common.hpp"

#include "services/settings_store.hpp"
#include "services/vorizevovid/record_reader.hpp"

#include <fmt/format.h>

#include <limits>

namespace rudevezivi::agent_tools {

namespace records = services::vorizevovid::records;

Json platform_code_enum() {
    Json out = Json::array();
    for (auto code : kPlatformCodes)
        out.push_back(std::string(code));
    return out;
}

std::string pretty(const Json& value) {
    try {
        return value.dump(2, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception&) {
        return R"({"error":"serialize response failed"})";
    }
}

std::string compact(const Json& value) {
    try {
        return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const std::exception&) {
        return {};
    }
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view spaces = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(spaces);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(spaces);
    return text.substr(first, last - first + 1);
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::size_t code_points(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80)
            ++count;
    return count;
}

std::string invalid_type(const Json& value, std::string_view wanted) {
    return records::invalid_type(util::Json(value), wanted);
}

InputReader::InputReader(const Json& input, std::string record, std::vector<std::string> keys) {
    if (input.is_object()) {
        object_ = input;
        return;
    }
    if (input.is_array()) {
        if (input.size() != keys.size()) {
            error_ = fmt::format("invalid length {}, expected {} with {} elements", input.size(), record, keys.size());
            return;
        }
        object_ = Json::object();
        for (std::size_t i = 0; i < keys.size(); ++i)
            object_[keys[i]] = input[i];
        return;
    }
    error_ = invalid_type(input, record);
}

void InputReader::fail(std::string message) {
    if (!error_)
        error_ = std::move(message);
}

const Json* InputReader::find(std::string_view key) {
    if (error_ || !object_.is_object())
        return nullptr;
    auto it = object_.find(std::string(key));
    if (it == object_.end() || it->is_null())
        return nullptr;
    return &*it;
}

bool InputReader::present(std::string_view key) { return find(key) != nullptr; }

const Json* InputReader::raw(std::string_view key) { return find(key); }

std::string InputReader::required_string(std::string_view key) {
    if (error_)
        return {};
    auto it = object_.find(std::string(key));
    if (it == object_.end()) {
        fail(records::missing_field(key));
        return {};
    }
    if (!it->is_string()) {
        fail(invalid_type(*it, "a string"));
        return {};
    }
    return it->get<std::string>();
}

std::optional<std::string> InputReader::optional_string(std::string_view key) {
    const Json* value = find(key);
    if (!value)
        return std::nullopt;
    if (!value->is_string()) {
        fail(invalid_type(*value, "a string"));
        return std::nullopt;
    }
    return value->get<std::string>();
}

std::optional<std::int64_t> InputReader::optional_int(std::string_view key, std::int64_t min, std::int64_t max) {
    const Json* value = find(key);
    if (!value)
        return std::nullopt;
    std::int64_t number = 0;
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            fail(records::invalid_value(util::Json(*value), fmt::format("an integer between {} and {}", min, max)));
            return std::nullopt;
        }
        number = static_cast<std::int64_t>(u);
    } else if (value->is_number_integer()) {
        number = value->get<std::int64_t>();
    } else {
        fail(invalid_type(*value, "an integer"));
        return std::nullopt;
    }
    if (number < min || number > max) {
        fail(records::invalid_value(util::Json(*value), fmt::format("an integer between {} and {}", min, max)));
        return std::nullopt;
    }
    return number;
}

std::optional<bool> InputReader::optional_bool(std::string_view key) {
    const Json* value = find(key);
    if (!value)
        return std::nullopt;
    if (!value->is_boolean()) {
        fail(invalid_type(*value, "a boolean"));
        return std::nullopt;
    }
    return value->get<bool>();
}

util::Result<std::uint64_t> bridge_timeout(bool for_publish) {
    auto config = services::settings_store::get_local_bridge_config();
    if (!config)
        return util::fail(config.error());
    return for_publish ? config->publish_timeout_ms : config->timeout_ms;
}

std::optional<std::string> supplied(const std::optional<std::string>& value) {
    if (!value || is_blank(*value))
        return std::nullopt;
    return value;
}

}  // namespace rudevezivi::agent_tools

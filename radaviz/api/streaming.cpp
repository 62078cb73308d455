#include "radaviz/api/streaming.hpp"

#include "radaviz/api/tool_json.hpp"

#include <nlohmann/json.hpp>
#include <cstdint>
#include <spdlog/spdlog.h>

namespace radaviz::api {

namespace {

using Event = AnthropicStreamEvent;

std::optional<std::uint64_t> read_index(const nlohmann::json& data) {
    auto it = data.find("index");
    if (it == data.end() || !it->is_number_unsigned())
        return std::nullopt;
    return it->get<std::uint64_t>();
}

std::optional<std::string> text_at(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::optional<core::UsageInfo> read_usage(const nlohmann::json& object) {
    auto it = object.find("usage");
    if (it == object.end())
        return std::nullopt;
    auto usage = core::UsageInfo::from_value(*it);
    if (!usage)
        return std::nullopt;
    return *usage;
}

// The usage of a message delta: the service sends only the counts that changed (often just
// "output_tokens"), so absent counts read as 0 here.
std::optional<core::UsageInfo> read_delta_usage(const nlohmann::json& object) {
    if (auto full = read_usage(object))
        return full;
    auto it = object.find("usage");
    if (it == object.end() || !it->is_object())
        return std::nullopt;
    core::UsageInfo usage;
    bool any = false;
    auto take = [&](const char* key, std::uint64_t& field) {
        auto value = it->find(key);
        if (value == it->end())
            return true;
        if (!value->is_number_unsigned())
            return false;
        field = value->get<std::uint64_t>();
        any = true;
        return true;
    };
    if (!take("input_tokens", usage.input_tokens) || !take("output_tokens", usage.output_tokens) ||
        !take("cache_creation_input_tokens", usage.cache_creation_input_tokens) ||
        !take("cache_read_input_tokens", usage.cache_read_input_tokens) || !any)
        return std::nullopt;
    return usage;
}

std::optional<ContentDelta> read_delta(const nlohmann::json& delta) {
    auto type = text_at(delta, "type");
    if (!type)
        return std::nullopt;
    if (*type == "text_delta") {
        if (auto text = text_at(delta, "text"))
            return ContentDelta{ContentDelta::TextDelta{std::move(*text)}};
    } else if (*type == "input_json_delta") {
        if (auto text = text_at(delta, "partial_json"))
            return ContentDelta{ContentDelta::InputJsonDelta{std::move(*text)}};
    } else if (*type == "thinking_delta") {
        if (auto text = text_at(delta, "thinking"))
            return ContentDelta{ContentDelta::ThinkingDelta{std::move(*text)}};
    } else if (*type == "signature_delta") {
        if (auto text = text_at(delta, "signature"))
            return ContentDelta{ContentDelta::SignatureDelta{std::move(*text)}};
    }
    return std::nullopt;
}

std::optional<Event> decode(std::string_view name, const nlohmann::json& data) {
    if (!data.is_object())
        return std::nullopt;
    if (name == "message_start") {
        auto message = data.find("message");
        if (message == data.end() || !message->is_object())
            return std::nullopt;
        auto id = text_at(*message, "id");
        auto model = text_at(*message, "model");
        if (!id || !model)
            return std::nullopt;
        return Event{Event::MessageStart{std::move(*id), std::move(*model), read_usage(*message).value_or(core::UsageInfo{})}};
    }
    if (name == "message_delta") {
        auto delta = data.find("delta");
        if (delta == data.end())
            return std::nullopt;
        std::optional<std::string> stop_reason;
        if (delta->is_object())
            stop_reason = text_at(*delta, "stop_reason");
        return Event{Event::MessageDelta{std::move(stop_reason), read_delta_usage(data)}};
    }
    if (name == "content_block_start") {
        auto index = read_index(data);
        auto block = data.find("content_block");
        if (!index || block == data.end())
            return std::nullopt;
        auto content = core::ContentBlock::deserialize(*block);
        if (!content)
            return std::nullopt;
        return Event{Event::ContentBlockStart{*index, std::move(*content)}};
    }
    if (name == "content_block_delta") {
        auto index = read_index(data);
        auto delta = data.find("delta");
        if (!index || delta == data.end())
            return std::nullopt;
        auto read = read_delta(*delta);
        if (!read)
            return std::nullopt;
        return Event{Event::ContentBlockDelta{*index, std::move(*read)}};
    }
    if (name == "content_block_stop") {
        auto index = read_index(data);
        if (!index)
            return std::nullopt;
        return Event{Event::ContentBlockStop{*index}};
    }
    if (name == "error") {
        auto error = data.find("error");
        if (error == data.end())
            return std::nullopt;
        std::optional<std::string> type;
        std::optional<std::string> message;
        if (error->is_object()) {
            type = text_at(*error, "type");
            message = text_at(*error, "message");
        }
        return Event{Event::Error{type.value_or("unknown"), message.value_or("Unknown error")}};
    }
    return std::nullopt;
}


// A strict reader for the frame a stream sends most: a content_block_delta. It accepts only valid
// JSON and gives up (so the full parser decides) on anything it does not expect.
class DeltaScanner {
public:
    explicit DeltaScanner(std::string_view text) : s_(text) {}

    // nullopt: let the full parser decide; otherwise the event or nothing, as the full path would give.
    std::optional<std::optional<Event>> scan() {
        std::optional<std::uint64_t> index;
        bool have_delta = false;
        bool delta_object = false;
        std::optional<std::string> type;
        std::string fields[4];
        bool field_set[4] = {false, false, false, false};
        ws();
        if (!eat('{'))
            return std::nullopt;
        ws();
        if (!eat('}')) {
            while (true) {
                std::string_view key;
                ws();
                if (!raw_key(key))
                    return std::nullopt;
                ws();
                if (!eat(':'))
                    return std::nullopt;
                ws();
                if (key == "index") {
                    std::uint64_t value = 0;
                    if (!uint(value))
                        return std::nullopt;
                    index = value;
                } else if (key == "delta") {
                    have_delta = true;
                    if (peek() != '{')
                        return std::nullopt;
                    delta_object = true;
                    type.reset();
                    for (bool& set : field_set)
                        set = false;
                    if (!delta(type, fields, field_set))
                        return std::nullopt;
                } else if (!skip_value(0)) {
                    return std::nullopt;
                }
                ws();
                if (eat(','))
                    continue;
                if (eat('}'))
                    break;
                return std::nullopt;
            }
        }
        ws();
        if (i_ != s_.size())
            return std::nullopt;
        if (!index || !have_delta || !delta_object || !type)
            return std::optional<Event>();
        static constexpr std::string_view kinds[] = {"text_delta", "input_json_delta", "thinking_delta", "signature_delta"};
        for (int k = 0; k < 4; ++k) {
            if (*type != kinds[k])
                continue;
            if (!field_set[k])
                return std::optional<Event>();
            ContentDelta d;
            switch (k) {
            case 0: d.value = ContentDelta::TextDelta{std::move(fields[0])}; break;
            case 1: d.value = ContentDelta::InputJsonDelta{std::move(fields[1])}; break;
            case 2: d.value = ContentDelta::ThinkingDelta{std::move(fields[2])}; break;
            default: d.value = ContentDelta::SignatureDelta{std::move(fields[3])}; break;
            }
            return std::optional<Event>(Event{Event::ContentBlockDelta{*index, std::move(d)}});
        }
        return std::optional<Event>();
    }

private:
    bool delta(std::optional<std::string>& type, std::string* fields, bool* field_set) {
        static constexpr std::string_view names[] = {"text", "partial_json", "thinking", "signature"};
        if (!eat('{'))
            return false;
        ws();
        if (eat('}'))
            return true;
        while (true) {
            std::string_view key;
            ws();
            if (!raw_key(key))
                return false;
            ws();
            if (!eat(':'))
                return false;
            ws();
            int slot = -1;
            for (int k = 0; k < 4; ++k) {
                if (key == names[k])
                    slot = k;
            }
            if (key == "type") {
                std::string value;
                if (peek() != '"' || !string(value))
                    return false;
                type = std::move(value);
            } else if (slot >= 0) {
                if (peek() != '"')
                    return false;  // a field of another kind: the full parser decides
                fields[slot].clear();
                if (!string(fields[slot]))
                    return false;
                field_set[slot] = true;
            } else if (!skip_value(1)) {
                return false;
            }
            ws();
            if (eat(','))
                continue;
            return eat('}');
        }
    }

    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    bool eat(char c) {
        if (peek() != c)
            return false;
        ++i_;
        return true;
    }
    void ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }
    static int hex(char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }
    bool hex4(std::uint32_t& out) {
        if (i_ + 4 > s_.size())
            return false;
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const int h = hex(s_[i_ + static_cast<std::size_t>(k)]);
            if (h < 0)
                return false;
            out = out * 16 + static_cast<std::uint32_t>(h);
        }
        i_ += 4;
        return true;
    }
    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    // A JSON string (the text is valid UTF-8 already); false on anything invalid.
    bool string(std::string& out) {
        if (!eat('"'))
            return false;
        while (i_ < s_.size()) {
            std::size_t run = i_;
            while (run < s_.size() && s_[run] != '"' && s_[run] != '\\' && static_cast<unsigned char>(s_[run]) >= 0x20)
                ++run;
            out.append(s_.substr(i_, run - i_));
            i_ = run;
            if (i_ >= s_.size())
                return false;
            const char c = s_[i_++];
            if (c == '"')
                return true;
            if (c != '\\')
                return false;  // a raw control character
            if (i_ >= s_.size())
                return false;
            const char e = s_[i_++];
            switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                std::uint32_t cp = 0;
                if (!hex4(cp))
                    return false;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    std::uint32_t low = 0;
                    if (!eat('\\') || !eat('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF)
                        return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return false;
                }
                append_utf8(out, cp);
                break;
            }
            default: return false;
            }
        }
        return false;
    }
    // A key without escapes, as a view; escaped keys are left to the full parser.
    bool raw_key(std::string_view& out) {
        if (!eat('"'))
            return false;
        const std::size_t start = i_;
        while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20)
            ++i_;
        if (i_ >= s_.size() || s_[i_] != '"')
            return false;
        out = s_.substr(start, i_ - start);
        ++i_;
        return true;
    }
    bool skip_string() {
        scratch_.clear();
        return string(scratch_);
    }
    bool uint(std::uint64_t& out) {
        const std::size_t start = i_;
        out = 0;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
            const auto digit = static_cast<std::uint64_t>(s_[i_] - '0');
            if (out > (UINT64_MAX - digit) / 10)
                return false;
            out = out * 10 + digit;
            ++i_;
        }
        if (i_ == start || (s_[start] == '0' && i_ - start > 1))
            return false;
        const char next = peek();
        return next != '.' && next != 'e' && next != 'E';
    }
    bool number() {
        eat('-');
        const std::size_t start = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')
            ++i_;
        if (i_ == start || (s_[start] == '0' && i_ - start > 1))
            return false;
        if (eat('.')) {
            const std::size_t frac = i_;
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')
                ++i_;
            if (i_ == frac)
                return false;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++i_;
            if (peek() == '+' || peek() == '-')
                ++i_;
            const std::size_t exp = i_;
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')
                ++i_;
            if (i_ == exp)
                return false;
        }
        return true;
    }
    bool skip_value(int depth) {
        if (depth > 32)
            return false;
        const char c = peek();
        if (c == '"')
            return skip_string();
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++i_;
            ws();
            if (eat(close))
                return true;
            while (true) {
                ws();
                if (c == '{') {
                    if (!skip_string())
                        return false;
                    ws();
                    if (!eat(':'))
                        return false;
                    ws();
                }
                if (!skip_value(depth + 1))
                    return false;
                ws();
                if (eat(','))
                    continue;
                return eat(close);
            }
        }
        if (s_.substr(i_, 4) == "true" || s_.substr(i_, 4) == "null") {
            i_ += 4;
            return true;
        }
        if (s_.substr(i_, 5) == "false") {
            i_ += 5;
            return true;
        }
        return number();
    }

    std::string_view s_;
    std::size_t i_ = 0;
    std::string scratch_;
};

bool known_name(std::string_view name) {
    return name == "message_start" || name == "message_delta" || name == "content_block_start" ||
           name == "content_block_delta" || name == "content_block_stop" || name == "error";
}

}  // namespace

std::optional<AnthropicStreamEvent> frame_to_event(const SseFrame& frame) {
    const std::string_view name = frame.event ? std::string_view(*frame.event) : std::string_view();
    if (name == "ping")
        return Event{Event::Ping{}};
    if (name == "message_stop")
        return Event{Event::MessageStop{}};
    if (!known_name(name)) {
        spdlog::debug("radaviz_api::client: Unhandled SSE event type event={:?}", name);
        return std::nullopt;
    }
    if (name == "content_block_delta") {
        if (auto fast = DeltaScanner(frame.data).scan())
            return std::move(*fast);
    }
    auto data = nlohmann::json::parse(frame.data, nullptr, false);
    if (data.is_discarded())
        return std::nullopt;
    return decode(name, data);
}

void StreamAccumulator::on_event(const AnthropicStreamEvent& event) {
    if (const auto* start = event.as<Event::MessageStart>()) {
        id_ = start->id;
        model_ = start->model;
        usage_ = start->usage;
    } else if (const auto* block = event.as<Event::ContentBlockStart>()) {
        const auto& content = block->content_block;
        if (const auto* text = content.as<core::ContentBlock::Text>())
            partial_.insert_or_assign(block->index, Part{TextPart{text->text}});
        else if (const auto* tool = content.as<core::ContentBlock::ToolUse>())
            partial_.insert_or_assign(block->index, Part{ToolPart{tool->id, tool->name, {}}});
        else if (const auto* thinking = content.as<core::ContentBlock::Thinking>())
            partial_.insert_or_assign(block->index, Part{ThinkingPart{thinking->thinking, thinking->signature}});
    } else if (const auto* delta = event.as<Event::ContentBlockDelta>()) {
        auto it = partial_.find(delta->index);
        if (it == partial_.end())
            return;
        auto& part = it->second;
        const auto& d = delta->delta.value;
        if (auto* text = std::get_if<TextPart>(&part)) {
            if (const auto* piece = std::get_if<ContentDelta::TextDelta>(&d))
                text->text += piece->text;
        } else if (auto* tool = std::get_if<ToolPart>(&part)) {
            if (const auto* piece = std::get_if<ContentDelta::InputJsonDelta>(&d))
                tool->input += piece->partial_json;
        } else if (auto* thinking = std::get_if<ThinkingPart>(&part)) {
            if (const auto* piece = std::get_if<ContentDelta::ThinkingDelta>(&d))
                thinking->thinking += piece->thinking;
            else if (const auto* sig = std::get_if<ContentDelta::SignatureDelta>(&d))
                thinking->signature += sig->signature;
        }
    } else if (const auto* stop = event.as<Event::ContentBlockStop>()) {
        auto it = partial_.find(stop->index);
        if (it == partial_.end())
            return;
        Part part = std::move(it->second);
        partial_.erase(it);
        if (auto* text = std::get_if<TextPart>(&part)) {
            content_.push_back(core::ContentBlock::Text{std::move(text->text)});
        } else if (auto* thinking = std::get_if<ThinkingPart>(&part)) {
            content_.push_back(core::ContentBlock::Thinking{std::move(thinking->thinking), std::move(thinking->signature)});
        } else if (auto* tool = std::get_if<ToolPart>(&part)) {
            auto input = tool_json::parse_tool_input(tool->input);
            if (!input) {
                spdlog::warn("radaviz_api: Invalid tool-call JSON tool={:?} tool_id={:?} error={:?}", tool->name,
                             tool->id, input.error());
                invalid_tool_inputs_.insert_or_assign(tool->id, input.error());
            }
            content_.push_back(core::ContentBlock::ToolUse{std::move(tool->id), std::move(tool->name),
                                                           input ? std::move(*input) : nlohmann::json::object(),
                                                           std::nullopt});
        }
    } else if (const auto* message_delta = event.as<Event::MessageDelta>()) {
        if (message_delta->stop_reason)
            stop_reason_ = message_delta->stop_reason;
        if (message_delta->usage)
            usage_.output_tokens += message_delta->usage->output_tokens;
    }
}

std::map<std::string, std::string> StreamAccumulator::take_invalid_tool_inputs() {
    return std::exchange(invalid_tool_inputs_, {});
}

StreamAccumulator::Finished StreamAccumulator::finish() && {
    core::Message message;
    message.role = core::Role::Assistant;
    message.content.value = std::move(content_);
    message.uuid = std::move(id_);
    return Finished{std::move(message), usage_, std::move(stop_reason_)};
}

}  // namespace radaviz::api

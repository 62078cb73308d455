#include "radaviz/api/protocol/dsml.hpp"

#include "util/ids.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace radaviz::api::dsml {

using nlohmann::json;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view ltrim(std::string_view text) {
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    return text;
}

std::string_view trim(std::string_view text) {
    text = ltrim(text);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

void emit_text(std::string_view text, std::vector<DsmlSegment>& out) {
    if (!text.empty())
        out.push_back(DsmlSegment{DsmlSegment::Text{std::string(text)}});
}

std::optional<std::string> last_attribute(const std::vector<std::pair<std::string, std::string>>& attributes,
                                          std::string_view name) {
    std::optional<std::string> found;
    for (const auto& [key, value] : attributes)
        if (key == name)
            found = value;
    return found;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<std::vector<DsmlToolCall>> parse_invokes(std::string_view body, std::string_view prefix) {
    const std::string invoke_open = "<" + std::string(prefix) + "invoke";
    const std::string invoke_close = "</" + std::string(prefix) + "invoke>";
    const std::string param_open = "<" + std::string(prefix) + "parameter";
    const std::string param_close = "</" + std::string(prefix) + "parameter>";
    std::vector<DsmlToolCall> calls;
    std::string_view rest = ltrim(body);
    if (rest.empty())
        return std::nullopt;
    while (!rest.empty()) {
        auto invoke = split_tag(rest, invoke_open);
        if (!invoke)
            return std::nullopt;
        auto name = last_attribute(invoke->attributes, "name");
        if (!name || name->empty())
            return std::nullopt;
        const auto end = invoke->rest.find(invoke_close);
        if (end == std::string_view::npos)
            return std::nullopt;
        std::string_view inside = ltrim(invoke->rest.substr(0, end));
        DsmlToolCall call{std::move(*name), json::object()};
        while (!inside.empty()) {
            auto parameter = split_tag(inside, param_open);
            if (!parameter)
                return std::nullopt;
            auto key = last_attribute(parameter->attributes, "name");
            if (!key)
                return std::nullopt;
            const auto close = parameter->rest.find(param_close);
            if (close == std::string_view::npos)
                return std::nullopt;
            const std::string_view raw = parameter->rest.substr(0, close);
            auto string_flag = last_attribute(parameter->attributes, "string");
            json value;
            if (string_flag && iequals(*string_flag, "true")) {
                value = std::string(raw);
            } else if (auto decoded = decode_json(raw)) {
                value = std::move(*decoded);
            } else {
                value = std::string(raw);
            }
            call.input[*key] = std::move(value);
            inside = ltrim(parameter->rest.substr(close + param_close.size()));
        }
        calls.push_back(std::move(call));
        rest = ltrim(invoke->rest.substr(end + invoke_close.size()));
    }
    return calls;
}

std::optional<std::vector<DsmlToolCall>> parse_json_body(std::string_view body) {
    auto value = decode_json(body);
    if (!value)
        return std::nullopt;
    std::vector<DsmlToolCall> calls;
    if (value->is_array()) {
        if (value->empty())
            return std::nullopt;
        for (const auto& element : *value) {
            auto call = tool_call_from_json(element);
            if (!call)
                return std::nullopt;
            calls.push_back(std::move(*call));
        }
        return calls;
    }
    auto call = tool_call_from_json(*value);
    if (!call)
        return std::nullopt;
    calls.push_back(std::move(*call));
    return calls;
}

}  // namespace

const std::vector<Envelope>& envelopes() {
    static const std::vector<Envelope> table = {
        {"<\xEF\xBD\x9C" "DSML\xEF\xBD\x9Ctool_calls>", "</\xEF\xBD\x9C" "DSML\xEF\xBD\x9Ctool_calls>",
         "\xEF\xBD\x9C" "DSML\xEF\xBD\x9C"},
        {"<\xEF\xBD\x9C" "DSML\xEF\xBD\x9C" "function_calls>", "</\xEF\xBD\x9C" "DSML\xEF\xBD\x9C" "function_calls>",
         "\xEF\xBD\x9C" "DSML\xEF\xBD\x9C"},
        {"<|DSML|tool_calls>", "</|DSML|tool_calls>", "|DSML|"},
        {"<|DSML|function_calls>", "</|DSML|function_calls>", "|DSML|"},
        {"<|tool_call|>", "</|tool_call|>", ""},
        {"<|DSML|>", "</|DSML|>", ""},
    };
    return table;
}

std::optional<std::pair<const Envelope*, std::size_t>> find_opener(std::string_view text) {
    std::optional<std::pair<const Envelope*, std::size_t>> best;
    for (const auto& envelope : envelopes()) {
        const auto pos = text.find(envelope.opener);
        if (pos != std::string_view::npos && (!best || pos < best->second))
            best.emplace(&envelope, pos);
    }
    return best;
}

std::optional<SplitTag> split_tag(std::string_view text, std::string_view tag) {
    if (!text.starts_with(tag) || text.size() <= tag.size())
        return std::nullopt;
    const char after = text[tag.size()];
    if (!is_space(after) && after != '>')
        return std::nullopt;
    const auto close = text.find('>', tag.size());
    if (close == std::string_view::npos)
        return std::nullopt;
    SplitTag out;
    out.rest = text.substr(close + 1);
    std::string_view area = text.substr(tag.size(), close - tag.size());
    area = ltrim(area);
    while (!area.empty()) {
        const auto eq = area.find('=');
        if (eq == std::string_view::npos)
            return std::nullopt;
        std::string_view key = area.substr(0, eq);
        while (!key.empty() && is_space(key.back()))
            key.remove_suffix(1);
        if (key.empty() || std::any_of(key.begin(), key.end(), is_space))
            return std::nullopt;
        area = ltrim(area.substr(eq + 1));
        if (area.empty() || area.front() != '"')
            return std::nullopt;
        const auto end = area.find('"', 1);
        if (end == std::string_view::npos)
            return std::nullopt;
        out.attributes.emplace_back(std::string(key), std::string(area.substr(1, end - 1)));
        area = ltrim(area.substr(end + 1));
    }
    return out;
}

std::optional<json> decode_json(std::string_view text) {
    text = trim(text);
    json value = json::parse(text, nullptr, false);
    if (!value.is_discarded())
        return value;
    std::string repaired;
    repaired.reserve(text.size() + 8);
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
                repaired += c;
            } else if (c == '\\') {
                escaped = true;
                repaired += c;
            } else if (c == '"') {
                in_string = false;
                repaired += c;
            } else if (c == '\t') {
                repaired += "\\t";
            } else if (c == '\n') {
                repaired += "\\n";
            } else if (c == '\r') {
                repaired += "\\r";
            } else {
                repaired += c;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == ',') {
            std::size_t j = i + 1;
            while (j < text.size() && is_space(text[j]))
                ++j;
            if (j < text.size() && (text[j] == '}' || text[j] == ']'))
                continue;
        }
        repaired += c;
    }
    value = json::parse(repaired, nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

std::optional<DsmlToolCall> tool_call_from_json(const json& value) {
    if (!value.is_object())
        return std::nullopt;
    auto name = value.find("name");
    if (name == value.end() || !name->is_string() || name->get_ref<const std::string&>().empty())
        return std::nullopt;
    auto arguments = value.find("arguments");
    if (arguments == value.end())
        arguments = value.find("parameters");
    DsmlToolCall call{name->get<std::string>(), json::object()};
    if (arguments == value.end())
        return call;
    if (arguments->is_object()) {
        call.input = *arguments;
        return call;
    }
    if (arguments->is_string()) {
        auto decoded = decode_json(arguments->get_ref<const std::string&>());
        if (!decoded || !decoded->is_object())
            return std::nullopt;
        call.input = std::move(*decoded);
        return call;
    }
    return std::nullopt;
}

std::optional<std::vector<DsmlToolCall>> parse_body(const Envelope& envelope, std::string_view body) {
    if (envelope.tag_prefix.empty())
        return parse_json_body(body);
    return parse_invokes(body, envelope.tag_prefix);
}

void DsmlStreamParser::push(std::string_view piece, std::vector<DsmlSegment>& out) {
    buffer_.append(piece);
    for (;;) {
        if (open_ == nullptr) {
            if (auto found = find_opener(buffer_)) {
                emit_text(std::string_view(buffer_).substr(0, found->second), out);
                buffer_.erase(0, found->second);
                open_ = found->first;
                scan_ = open_->opener.size();
                continue;
            }
            std::size_t start = buffer_.size() > longest_opener ? buffer_.size() - longest_opener : 0;
            while (start < buffer_.size() && is_continuation(buffer_[start]))
                ++start;
            std::size_t hold = buffer_.size();
            for (std::size_t p = start; p < buffer_.size() && hold == buffer_.size(); ++p) {
                const std::string_view suffix = std::string_view(buffer_).substr(p);
                for (const auto& envelope : envelopes())
                    if (envelope.opener.starts_with(suffix)) {
                        hold = p;
                        break;
                    }
            }
            emit_text(std::string_view(buffer_).substr(0, hold), out);
            buffer_.erase(0, hold);
            return;
        }
        const std::string_view opener = open_->opener;
        const std::string_view closer = open_->closer;
        const std::size_t from = std::max(scan_, opener.size());
        const auto closer_at = std::string_view(buffer_).find(closer, from);
        const auto reopen_at = std::string_view(buffer_).find(opener, from);
        if (closer_at != std::string_view::npos && (reopen_at == std::string_view::npos || reopen_at > closer_at)) {
            const std::size_t end = closer_at + closer.size();
            const std::string envelope_text = buffer_.substr(0, end);
            const std::string_view body = std::string_view(envelope_text).substr(opener.size(), closer_at - opener.size());
            auto calls = parse_body(*open_, body);
            if (calls) {
                for (auto& call : *calls)
                    out.push_back(DsmlSegment{DsmlSegment::ToolCall{std::move(call)}});
            } else {
                spdlog::warn("malformed DeepSeek DSML tool-call envelope; emitting it as plain text envelope={}", opener);
                emit_text(envelope_text, out);
            }
            buffer_.erase(0, end);
            open_ = nullptr;
            scan_ = 0;
            continue;
        }
        if (reopen_at != std::string_view::npos) {
            spdlog::warn(
                "unterminated DeepSeek DSML tool-call envelope followed by a new one; emitting it as plain text "
                "envelope={}",
                opener);
            emit_text(std::string_view(buffer_).substr(0, reopen_at), out);
            buffer_.erase(0, reopen_at);
            scan_ = opener.size();
            continue;
        }
        const std::size_t keep = std::max(opener.size(), closer.size());
        std::size_t scan = buffer_.size() > keep ? buffer_.size() - keep : 0;
        while (scan > 0 && is_continuation(buffer_[scan]))
            --scan;
        scan_ = scan;
        return;
    }
}

void DsmlStreamParser::finish(std::vector<DsmlSegment>& out) {
    if (open_ != nullptr) {
        spdlog::warn("DeepSeek DSML tool-call envelope still open at end of stream; emitting it as plain text "
                     "envelope={}",
                     open_->opener);
        open_ = nullptr;
        scan_ = 0;
    }
    emit_text(buffer_, out);
    buffer_.clear();
}

std::string new_call_id() {
    std::string id = rudevezivi::util::uuid_v4();
    std::erase(id, '-');
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return "call_" + id;
}

bool extract_tool_calls_from_blocks(std::vector<core::ContentBlock>& blocks) {
    std::vector<core::ContentBlock> rewritten;
    std::vector<core::ContentBlock> tools;
    for (auto& block : blocks) {
        const auto* text = block.as<core::ContentBlock::Text>();
        if (text == nullptr) {
            rewritten.push_back(std::move(block));
            continue;
        }
        DsmlStreamParser parser;
        std::vector<DsmlSegment> segments;
        parser.push(text->text, segments);
        parser.finish(segments);
        std::string joined;
        for (auto& segment : segments) {
            if (auto* piece = std::get_if<DsmlSegment::Text>(&segment.value)) {
                joined += piece->text;
            } else {
                auto& call = std::get<DsmlSegment::ToolCall>(segment.value).call;
                tools.push_back(core::ContentBlock(
                    core::ContentBlock::ToolUse{new_call_id(), std::move(call.name), std::move(call.input), std::nullopt}));
            }
        }
        if (!joined.empty())
            rewritten.push_back(core::ContentBlock::text_block(std::move(joined)));
    }
    const bool found = !tools.empty();
    for (auto& tool : tools)
        rewritten.push_back(std::move(tool));
    blocks = std::move(rewritten);
    return found;
}

}  // namespace radaviz::api::dsml

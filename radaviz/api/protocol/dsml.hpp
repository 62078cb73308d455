#pragma once

#include "radaviz/core/content_block.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// Tool calls that DeepSeek models write into their answer text as markup ("DSML"), cut out of the text
// and turned into ordinary tool calls. Whatever is not a well-formed envelope stays text, in place.
namespace radaviz::api::dsml {

// One form of tool-call markup.
struct Envelope {
    std::string_view opener;
    std::string_view closer;
    std::string_view tag_prefix;  // empty: the body is JSON; else it holds invoke elements
};

// The six forms, in the order that breaks ties between openers at the same position.
const std::vector<Envelope>& envelopes();
inline constexpr std::size_t longest_opener = 26;

struct DsmlToolCall {
    std::string name;
    nlohmann::json input;  // an object
    bool operator==(const DsmlToolCall&) const = default;
};

struct DsmlSegment {
    struct Text {
        std::string text;
        bool operator==(const Text&) const = default;
    };
    struct ToolCall {
        DsmlToolCall call;
        bool operator==(const ToolCall&) const = default;
    };
    std::variant<Text, ToolCall> value;
    bool operator==(const DsmlSegment&) const = default;
};

// Separates markup from text that arrives in pieces; a marker may be split anywhere.
class DsmlStreamParser {
public:
    // Appends the piece and hands out every segment that can be decided now, in text order.
    void push(std::string_view piece, std::vector<DsmlSegment>& out);
    // Hands out everything still held as text and resets the parser.
    void finish(std::vector<DsmlSegment>& out);

private:
    std::string buffer_;
    const Envelope* open_ = nullptr;
    std::size_t scan_ = 0;
};

// The envelope whose opener occurs first in `text`, with its byte position.
std::optional<std::pair<const Envelope*, std::size_t>> find_opener(std::string_view text);

struct SplitTag {
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string_view rest;
};
// Reads a tag such as "<|DSML|invoke" with its attributes up to its ">".
std::optional<SplitTag> split_tag(std::string_view text, std::string_view tag);

// JSON, tolerating raw tabs and line breaks inside strings and trailing commas.
std::optional<nlohmann::json> decode_json(std::string_view text);

// {"name": ..., "arguments" | "parameters": object or JSON text} as a call.
std::optional<DsmlToolCall> tool_call_from_json(const nlohmann::json& value);

// The calls of an envelope body, or nothing when the envelope is malformed.
std::optional<std::vector<DsmlToolCall>> parse_body(const Envelope& envelope, std::string_view body);

// A tool-call id: "call_" and a random UUID as 32 lower-case hexadecimal digits.
std::string new_call_id();

// Rewrites the text blocks of a complete answer: markup is cut out, the calls are appended as tool-use
// blocks after the last block. True when at least one call was found.
bool extract_tool_calls_from_blocks(std::vector<core::ContentBlock>& blocks);

}  // namespace radaviz::api::dsml

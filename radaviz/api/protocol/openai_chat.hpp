#pragma once

#include "radaviz/api/protocol/dsml.hpp"
#include "radaviz/api/provider_types.hpp"
#include "radaviz/api/providers/chat_stream.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace radaviz::api::protocol {

// Decodes the streamed answer of an OpenAI-compatible service: reasoning text, parallel tool calls in
// fragments and, when on, tool calls written as DSML markup in the answer text. Blocks: the text is 0,
// the tool call with index n is n + 1, reasoning has its own index, and DSML calls count up from
// `dsml_first_index`.
class OpenAiChatDecoder final : public ChatLineDecoder {
public:
    static constexpr std::uint64_t reasoning_index = std::numeric_limits<std::uint64_t>::max() - 100;
    static constexpr std::uint64_t dsml_first_index = 9223372036854775807ULL;

    OpenAiChatDecoder(std::optional<std::string> reasoning_field, bool dsml);

    bool feed_line(std::string_view line, std::vector<StreamEvent>& out) override;
    void finish(std::vector<StreamEvent>& out) override;
    bool finished() const override { return finished_; }

private:
    void flush_dsml(std::vector<StreamEvent>& out);
    void emit_dsml_segments(std::vector<dsml::DsmlSegment> segments, std::vector<StreamEvent>& out);
    void close_thinking(std::vector<StreamEvent>& out);

    std::string id_ = "unknown";
    std::string model_;
    std::optional<std::string> reasoning_field_;
    std::optional<dsml::DsmlStreamParser> dsml_;
    std::set<std::uint64_t> open_blocks_;
    std::uint64_t dsml_call_count_ = 0;
    bool started_ = false;
    bool thinking_open_ = false;
    bool finished_ = false;
};

// A data line's JSON chunk; an unreadable one is logged at debug level ("Failed to parse <label>SSE
// chunk: ...") and skipped.
std::optional<nlohmann::json> parse_chunk(std::string_view payload, std::string_view label);

}  // namespace radaviz::api::protocol

#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rudevezivi::test_support {

// One scripted answer of the fake model server.
struct FakeReply {
    // A piece of the body, written and flushed on its own after `pause`.
    struct Piece {
        std::string bytes;
        std::chrono::milliseconds pause{0};
    };

    int status = 200;  // 0: hang up without answering
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<Piece> pieces;
    bool chunked = false;  // event streams are sent chunked, pieces as chunks
    bool abort = false;    // close the connection in the middle of the body

    static FakeReply json(int status, const nlohmann::json& body,
                          std::vector<std::pair<std::string, std::string>> headers = {});
    static FakeReply text(int status, std::string body, std::string content_type = "text/plain",
                          std::vector<std::pair<std::string, std::string>> headers = {});
    // An event stream cut into pieces of `split` bytes (0: one piece).
    static FakeReply sse(std::string body, std::size_t split = 0);
    static FakeReply sse_pieces(std::vector<Piece> pieces);
    static FakeReply hang_up() {
        FakeReply reply;
        reply.status = 0;
        return reply;
    }
};

// A request the fake received. Header names are lower-cased.
struct FakeRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::string header(std::string_view name) const;  // "" when absent
    nlohmann::json json() const;                      // throws when the body is not JSON
};

// A loopback HTTP/1.1 server on an ephemeral port that answers every request with the next scripted
// reply, first in first out (a 500 when the script is empty), and records every request. Bodies are
// written piece by piece with TCP_NODELAY, so a client sees the splits, stalls and abrupt closes.
class FakeAnthropicServer {
public:
    FakeAnthropicServer();
    ~FakeAnthropicServer();
    FakeAnthropicServer(const FakeAnthropicServer&) = delete;
    FakeAnthropicServer& operator=(const FakeAnthropicServer&) = delete;

    std::uint16_t port() const;
    std::string base_url() const;  // "http://127.0.0.1:<port>"

    void enqueue(FakeReply reply);
    std::vector<FakeRequest> requests() const;
    // Replies not yet used.
    std::size_t pending() const;
    // Waits until `count` requests arrived (false on time-out).
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Waits until every connection that received a reply has finished writing it.
    bool wait_idle(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Replies whose body could not be written to the end because the client went away.
    std::size_t broken_writes() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// One server-sent event in Anthropic's wire form ("event: <name>", "data: <json>", blank line).
std::string sse_event(std::string_view name, const nlohmann::json& data);

// A complete Anthropic stream answering with one text block (deltas of the given pieces), then a
// tool call whose input arrives in `tool_json_pieces` (skipped when empty).
std::string anthropic_text_stream(const std::string& id, const std::string& model,
                                  const std::vector<std::string>& text_pieces,
                                  const std::vector<std::string>& tool_json_pieces = {},
                                  bool with_message_stop = true);

}  // namespace rudevezivi::test_support

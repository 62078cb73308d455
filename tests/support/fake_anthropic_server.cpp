#include "fake_anthropic_server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>

namespace rudevezivi::test_support {

namespace asio = boost::asio;
using asio::ip::tcp;

FakeReply FakeReply::json(int status, const nlohmann::json& body, std::vector<std::pair<std::string, std::string>> headers) {
    return text(status, body.dump(), "application/json", std::move(headers));
}

FakeReply FakeReply::text(int status, std::string body, std::string content_type,
                          std::vector<std::pair<std::string, std::string>> headers) {
    FakeReply reply;
    reply.status = status;
    reply.content_type = std::move(content_type);
    reply.headers = std::move(headers);
    reply.pieces.push_back({std::move(body), {}});
    return reply;
}

FakeReply FakeReply::sse(std::string body, std::size_t split) {
    std::vector<Piece> pieces;
    if (split == 0) {
        pieces.push_back({std::move(body), {}});
    } else {
        for (std::size_t i = 0; i < body.size(); i += split)
            pieces.push_back({body.substr(i, split), {}});
    }
    return sse_pieces(std::move(pieces));
}

FakeReply FakeReply::sse_pieces(std::vector<Piece> pieces) {
    FakeReply reply;
    reply.status = 200;
    reply.content_type = "text/event-stream";
    reply.pieces = std::move(pieces);
    reply.chunked = true;
    return reply;
}

std::string FakeRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key == name)
            return value;
    }
    return {};
}

nlohmann::json FakeRequest::json() const { return nlohmann::json::parse(body); }

struct FakeAnthropicServer::Impl {
    asio::io_context context;
    tcp::acceptor acceptor{context};
    std::uint16_t port = 0;
    std::thread accept_thread;
    std::atomic<bool> stopping{false};

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<FakeReply> script;
    std::vector<FakeRequest> requests;
    std::vector<std::thread> connections;
    std::vector<int> sockets;
    int writing = 0;
    std::size_t broken = 0;

    void accept_loop() {
        while (!stopping) {
            tcp::socket socket(context);
            boost::system::error_code ec;
            acceptor.accept(socket, ec);
            if (ec || stopping)
                break;
            socket.set_option(tcp::no_delay(true), ec);
            std::lock_guard lock(mutex);
            sockets.push_back(socket.native_handle());
            connections.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
        }
    }

    // Sleeps `pause` in small steps; false when the server is stopping.
    bool pause_for(std::chrono::milliseconds pause) {
        const auto until = std::chrono::steady_clock::now() + pause;
        while (std::chrono::steady_clock::now() < until) {
            if (stopping)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return !stopping;
    }

    void serve(tcp::socket socket) {
        asio::streambuf buffer;
        while (!stopping) {
            boost::system::error_code ec;
            const std::size_t head_size = asio::read_until(socket, buffer, "\r\n\r\n", ec);
            if (ec)
                break;
            std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + head_size);
            buffer.consume(head_size);
            FakeRequest request;
            std::istringstream lines(head);
            std::string line;
            std::getline(lines, line);
            {
                std::istringstream first(line);
                first >> request.method >> request.target;
            }
            std::size_t length = 0;
            while (std::getline(lines, line)) {
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                const auto colon = line.find(':');
                if (colon == std::string::npos)
                    continue;
                std::string name = line.substr(0, colon);
                std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                if (name == "content-length")
                    length = std::stoul(value);
                request.headers.emplace_back(std::move(name), std::move(value));
            }
            if (request.header("expect") == "100-continue")
                asio::write(socket, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
            if (buffer.size() < length)
                asio::read(socket, buffer, asio::transfer_exactly(length - buffer.size()), ec);
            if (ec)
                break;
            request.body.assign(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + length);
            buffer.consume(length);

            FakeReply reply;
            {
                std::lock_guard lock(mutex);
                requests.push_back(request);
                if (script.empty()) {
                    reply = FakeReply::text(500, "no scripted answer");
                } else {
                    reply = std::move(script.front());
                    script.pop_front();
                }
                ++writing;
                changed.notify_all();
            }
            const bool keep = write_reply(socket, reply);
            {
                std::lock_guard lock(mutex);
                --writing;
                changed.notify_all();
            }
            if (!keep)
                break;
        }
        {
            std::lock_guard lock(mutex);
            std::erase(sockets, socket.native_handle());
        }
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    // Writes one reply; false when the connection must be closed.
    bool write_reply(tcp::socket& socket, const FakeReply& reply) {
        if (reply.status == 0)
            return false;  // hang up without an answer
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
        head += "Content-Type: " + reply.content_type + "\r\n";
        for (const auto& [name, value] : reply.headers)
            head += name + ": " + value + "\r\n";
        std::size_t total = 0;
        for (const auto& piece : reply.pieces)
            total += piece.bytes.size();
        if (reply.chunked)
            head += "Transfer-Encoding: chunked\r\nCache-Control: no-cache\r\n";
        else
            head += "Content-Length: " + std::to_string(total) + "\r\n";
        head += "\r\n";
        boost::system::error_code ec;
        asio::write(socket, asio::buffer(head), ec);
        if (ec)
            return note_broken();
        for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
            const auto& piece = reply.pieces[i];
            if (piece.pause.count() > 0 && !pause_for(piece.pause))
                return false;
            if (reply.abort && i + 1 == reply.pieces.size() && piece.bytes.empty())
                return false;  // an empty last piece marks where the connection drops
            if (piece.bytes.empty())
                continue;
            std::string bytes = piece.bytes;
            if (reply.chunked) {
                std::ostringstream size;
                size << std::hex << bytes.size();
                bytes = size.str() + "\r\n" + bytes + "\r\n";
            }
            asio::write(socket, asio::buffer(bytes), ec);
            if (ec)
                return note_broken();
        }
        if (reply.abort)
            return false;
        if (reply.chunked) {
            asio::write(socket, asio::buffer(std::string_view("0\r\n\r\n")), ec);
            if (ec)
                return note_broken();
        }
        return true;
    }

    bool note_broken() {
        std::lock_guard lock(mutex);
        ++broken;
        return false;
    }
};

FakeAnthropicServer::FakeAnthropicServer() : impl_(std::make_unique<Impl>()) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

FakeAnthropicServer::~FakeAnthropicServer() {
    impl_->stopping = true;
    {
        // Wake the blocking accept with a connection of our own.
        asio::io_context wake;
        tcp::socket socket(wake);
        boost::system::error_code ec;
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
    }
    impl_->accept_thread.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(impl_->mutex);
        for (int fd : impl_->sockets)
            ::shutdown(fd, SHUT_RDWR);
        connections = std::move(impl_->connections);
    }
    for (auto& thread : connections)
        thread.join();
}

std::uint16_t FakeAnthropicServer::port() const { return impl_->port; }
std::string FakeAnthropicServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeAnthropicServer::enqueue(FakeReply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->script.push_back(std::move(reply));
}

std::vector<FakeRequest> FakeAnthropicServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::size_t FakeAnthropicServer::pending() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->script.size();
}

bool FakeAnthropicServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

bool FakeAnthropicServer::wait_idle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->writing == 0; });
}

std::size_t FakeAnthropicServer::broken_writes() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->broken;
}

std::string sse_event(std::string_view name, const nlohmann::json& data) {
    return "event: " + std::string(name) + "\ndata: " + data.dump() + "\n\n";
}

std::string anthropic_text_stream(const std::string& id, const std::string& model,
                                  const std::vector<std::string>& text_pieces,
                                  const std::vector<std::string>& tool_json_pieces, bool with_message_stop) {
    using nlohmann::json;
    std::string out;
    out += sse_event("message_start",
                     json{{"type", "message_start"},
                          {"message", {{"id", id}, {"type", "message"}, {"role", "assistant"}, {"model", model},
                                       {"content", json::array()}, {"stop_reason", nullptr}, {"stop_sequence", nullptr},
                                       {"usage", {{"input_tokens", 12}, {"output_tokens", 1}}}}}});
    out += sse_event("content_block_start",
                     json{{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    out += sse_event("ping", json{{"type", "ping"}});
    for (const auto& piece : text_pieces)
        out += sse_event("content_block_delta", json{{"type", "content_block_delta"},
                                                     {"index", 0},
                                                     {"delta", {{"type", "text_delta"}, {"text", piece}}}});
    out += sse_event("content_block_stop", json{{"type", "content_block_stop"}, {"index", 0}});
    std::string stop_reason = "end_turn";
    if (!tool_json_pieces.empty()) {
        stop_reason = "tool_use";
        out += sse_event("content_block_start",
                         json{{"type", "content_block_start"},
                              {"index", 1},
                              {"content_block", {{"type", "tool_use"}, {"id", "toolu_01"}, {"name", "get_weather"}, {"input", json::object()}}}});
        for (const auto& piece : tool_json_pieces)
            out += sse_event("content_block_delta",
                             json{{"type", "content_block_delta"},
                                  {"index", 1},
                                  {"delta", {{"type", "input_json_delta"}, {"partial_json", piece}}}});
        out += sse_event("content_block_stop", json{{"type", "content_block_stop"}, {"index", 1}});
    }
    out += sse_event("message_delta", json{{"type", "message_delta"},
                                           {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                                           {"usage", {{"output_tokens", 40}}}});
    if (with_message_stop)
        out += sse_event("message_stop", json{{"type", "message_stop"}});
    return out;
}

}  // namespace rudevezivi::test_support

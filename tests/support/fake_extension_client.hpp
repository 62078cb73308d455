#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rudevezivi::test_support {

struct FakeExtensionOptions {
    std::string client_name = "duduZivir";
    std::optional<std::string> instance_id = "instance-1";  // nullopt: the hello names none
    std::string instance_name;
    std::string client_version = "1.2.3";
    // Sent as the Origin header of the upgrade; nullopt sends none.
    std::optional<std::string> origin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";
    std::string path = "/";
};

// A browser-extension stand-in speaking the bridge envelope over a real WebSocket connection to
// 127.0.0.1. Blocking methods; call them from a test thread, never from the executor's threads.
class FakeExtensionClient {
public:
    // Decides the answer to one request of the server: a full reply envelope to send, or nullopt
    // for no answer. Runs on the connection's strand.
    using Responder = std::function<std::optional<util::Json>(const util::Json& request)>;

    [[nodiscard]] static util::Result<std::unique_ptr<FakeExtensionClient>> connect(
        boost::asio::any_io_executor executor, std::uint16_t port, FakeExtensionOptions options = {});
    ~FakeExtensionClient();
    FakeExtensionClient(const FakeExtensionClient&) = delete;
    FakeExtensionClient& operator=(const FakeExtensionClient&) = delete;

    const FakeExtensionOptions& options() const { return options_; }

    // Sends "client.hello" and waits for "server.hello_ack"; returns the acknowledgement.
    [[nodiscard]] util::Result<util::Json> hello(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Sends "ping" (with `accounts` when given) and waits for its "pong".
    [[nodiscard]] util::Result<util::Json> ping(std::optional<util::Json> accounts = std::nullopt,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(5));
    [[nodiscard]] util::Result<void> send_text(std::string text);
    [[nodiscard]] util::Result<void> send_json(const util::Json& message);

    // The next message of the server that is not a pong or a hello acknowledgement.
    [[nodiscard]] std::optional<util::Json> next_request(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The next message of the server of any type.
    [[nodiscard]] std::optional<util::Json> next_message(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // A reply envelope to `request` with the same id.
    static util::Json reply_to(const util::Json& request, util::Json payload, std::string type = "response.success");
    static util::Json error_reply_to(const util::Json& request, std::string code, std::string message);

    // From now on requests go to `responder` instead of next_request (used by benchmarks).
    void serve(Responder responder);

    // Closes the connection and waits until it has ended.
    void disconnect(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool is_open() const;
    // Every envelope the server sent so far (pongs and acknowledgements included), in order.
    std::vector<util::Json> received() const;

    struct State;

private:
    FakeExtensionClient(FakeExtensionOptions options, std::shared_ptr<State> state);
    std::optional<util::Json> wait_for(const std::function<bool(const util::Json&)>& match,
                                       std::chrono::milliseconds timeout);

    FakeExtensionOptions options_;
    std::shared_ptr<State> state_;
    std::uint64_t next_id_ = 1;
};

}  // namespace rudevezivi::test_support

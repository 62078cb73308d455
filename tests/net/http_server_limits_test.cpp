// The server under connection floods: the per-server cap and running out of descriptors.
#include "fake_http_server.hpp"
#include "net/http_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace rudevezivi::net {
namespace {

using namespace std::chrono_literals;
using test_support::IoThreads;

int make_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

bool connect_to(int fd, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Sends a GET on a connected socket and returns the status line, or "" when none came in time.
std::string get_status(int fd, std::chrono::milliseconds deadline) {
    const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return {};
    std::string answer;
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (answer.find("\r\n") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            return {};
        char chunk[1024];
        const auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return {};
        answer.append(chunk, static_cast<std::size_t>(n));
    }
    return answer.substr(0, answer.find("\r\n"));
}

// True when the server closed `fd` within the deadline.
bool closed_by_peer(int fd, std::chrono::milliseconds deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(deadline.count())) <= 0)
        return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// Routes the default logger into a string for the test's lifetime.
class CapturedLog {
public:
    CapturedLog() : previous_(spdlog::default_logger()) {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text_);
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("captured", sink));
    }
    ~CapturedLog() { spdlog::set_default_logger(previous_); }
    std::size_t count(std::string_view needle) const {
        const std::string all = text_.str();
        std::size_t found = 0;
        for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1))
            ++found;
        return found;
    }

private:
    std::ostringstream text_;
    std::shared_ptr<spdlog::logger> previous_;
};

class ServerLimitsTest : public testing::Test {
protected:
    void start(HttpServerOptions options) {
        server_ = std::make_unique<HttpServer>(io_.executor(), options);
        server_->add("GET", "/ping", [](HttpServerRequest&) { return text_response(200, "pong"); });
        auto port = server_->listen("127.0.0.1", 0);
        ASSERT_TRUE(port) << port.error();
        port_ = *port;
    }
    void TearDown() override {
        for (int fd : sockets_)
            ::close(fd);
        if (server_)
            server_->stop(0ms);
    }
    int track(int fd) {
        sockets_.push_back(fd);
        return fd;
    }

    CapturedLog log_;
    IoThreads io_;
    std::unique_ptr<HttpServer> server_;
    std::uint16_t port_ = 0;
    std::vector<int> sockets_;
};

TEST_F(ServerLimitsTest, AtTheCapTheOldestIdleConnectionMakesRoom) {
    HttpServerOptions options;
    options.max_connections = 4;
    start(options);
    std::vector<int> idle;
    for (int i = 0; i < 10; ++i) {
        idle.push_back(track(make_socket()));
        ASSERT_TRUE(connect_to(idle.back(), port_));
    }
    const int good = track(make_socket());
    ASSERT_TRUE(connect_to(good, port_));
    EXPECT_EQ(get_status(good, 5s), "HTTP/1.1 200 OK");
    EXPECT_TRUE(closed_by_peer(idle.front(), 5s)) << "the oldest idle connection was closed";
    EXPECT_FALSE(closed_by_peer(idle.back(), 100ms)) << "the newest ones stay";
    EXPECT_GE(log_.count("connection limit of 4 reached"), 1u);
    EXPECT_LE(log_.count("connection limit of 4 reached"), 2u) << "logged at most once per period";
}

// Lowers this process's descriptor limit for the scope, restoring it at the end.
class ScopedDescriptorLimit {
public:
    explicit ScopedDescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~ScopedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

TEST_F(ServerLimitsTest, OutOfDescriptorsTheAcceptLoopBacksOffAndRecovers) {
    HttpServerOptions options;
    options.max_connections = 100'000;  // only the descriptor limit stops it
    start(options);
    // Every client socket exists before the limit drops; only the server's accepts need new ones.
    std::vector<int> flood;
    for (int i = 0; i < 40; ++i)
        flood.push_back(track(make_socket()));
    const int good = track(make_socket());
    // A limit that leaves the server exactly ten free descriptors.
    int limit_fd = 0;
    for (int free_found = 0; free_found < 10; ++limit_fd)
        if (::fcntl(limit_fd, F_GETFD) == -1)
            ++free_found;
    {
        ScopedDescriptorLimit limit(static_cast<rlim_t>(limit_fd));
        ASSERT_TRUE(limit.ok());
        for (int fd : flood)
            ASSERT_TRUE(connect_to(fd, port_));
        std::this_thread::sleep_for(300ms);  // a spinning loop logs thousands of lines meanwhile
        EXPECT_LE(log_.count("accept failed"), 1u);
        ASSERT_TRUE(connect_to(good, port_));
        EXPECT_EQ(get_status(good, 10s), "HTTP/1.1 200 OK") << "idle connections made room for it";
        EXPECT_LE(log_.count("accept failed"), 2u);
    }
}

}  // namespace
}  // namespace rudevezivi::net

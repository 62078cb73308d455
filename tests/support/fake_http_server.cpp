#include "fake_http_server.hpp"

#include "net/detail/http_router.hpp"
#include "net/sse_parser.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace rudevezivi::test_support {

namespace asio = boost::asio;

struct IoThreads::Impl {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(context);
    std::vector<std::thread> threads;
};

IoThreads::IoThreads(int count) : impl_(std::make_unique<Impl>()) {
    for (int i = 0; i < count; ++i)
        impl_->threads.emplace_back([this] { impl_->context.run(); });
}

IoThreads::~IoThreads() {
    impl_->guard.reset();
    impl_->context.stop();
    for (auto& thread : impl_->threads)
        thread.join();
}

asio::any_io_executor IoThreads::executor() const { return impl_->context.get_executor(); }

std::string RecordedRequest::header(std::string_view name) const {
    return std::string(headers.get(name).value_or(""));
}

std::string RecordedRequest::param(std::string_view name) const {
    for (const auto& [key, value] : params) {
        if (key == name)
            return value;
    }
    return {};
}

util::Json RecordedRequest::json() const {
    auto parsed = util::parse_json(body);
    if (!parsed)
        throw std::runtime_error("request body is not JSON: " + parsed.error());
    return *parsed;
}

// Hand-over between the producer thread (send) and the response coroutine (writes).
struct FakeStream::State {
    std::mutex mutex;
    std::condition_variable written_changed;
    std::deque<std::string> chunks;
    std::size_t queued = 0;
    std::size_t written = 0;
    bool failed = false;
    bool done = false;
    std::shared_ptr<asio::steady_timer> waiter;

    void wake_locked() {
        if (waiter) {
            asio::post(waiter->get_executor(),
                       [timer = waiter] { timer->expires_at(asio::steady_timer::time_point::min()); });
            waiter.reset();
        }
    }
    void fail() {
        std::lock_guard lock(mutex);
        failed = true;
        wake_locked();
        written_changed.notify_all();
    }
};

bool FakeStream::send(std::string chunk) {
    std::unique_lock lock(state_->mutex);
    if (state_->failed)
        return false;
    state_->chunks.push_back(std::move(chunk));
    const auto index = ++state_->queued;
    state_->wake_locked();
    state_->written_changed.wait(lock, [&] { return state_->written >= index || state_->failed; });
    return state_->written >= index && !state_->failed;
}

bool FakeStream::send_event(std::string_view data, std::string_view event) {
    return send(net::format_sse_event(data, event));
}

struct FakeHttpServer::Impl {
    std::unique_ptr<IoThreads> io = std::make_unique<IoThreads>(2);
    std::unique_ptr<net::HttpServer> server;
    std::uint16_t port = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable requests_changed;
    net::detail::Router router;
    std::vector<RecordedRequest> requests;
    std::vector<std::thread> producers;
    std::vector<std::weak_ptr<FakeStream::State>> streams;

    net::HttpServerResponse dispatch(net::HttpServerRequest& request);
    void add(std::string method, std::string pattern, net::HttpHandler handler) {
        std::lock_guard lock(mutex);
        router.add(net::detail::Route{std::move(method), std::move(pattern), std::move(handler), {}, {}, {}, {}});
    }
    net::StreamProducer stream_producer(FakeStreamProducer producer, RecordedRequest recorded);
};

net::HttpServerResponse FakeHttpServer::Impl::dispatch(net::HttpServerRequest& request) {
    net::HttpHandler handler;
    RecordedRequest recorded{request.method, request.path, request.query, request.headers, request.body, {}};
    std::vector<std::string> allowed;
    {
        std::lock_guard lock(mutex);
        auto lookup = router.find(request.method, request.path);
        if (lookup.route) {
            handler = lookup.route->handler;
            request.params = lookup.params;
            request.route = lookup.route->pattern;
            recorded.params = std::move(lookup.params);
        }
        allowed = std::move(lookup.allowed_methods);
        requests.push_back(recorded);
        requests_changed.notify_all();
    }
    if (handler)
        return handler(request);
    if (allowed.empty())
        return net::json_error(404, "not found");
    auto response = net::json_error(405, "method not allowed");
    std::string allow;
    for (const auto& method : allowed)
        allow += (allow.empty() ? "" : ", ") + method;
    response.headers.set("Allow", allow);
    return response;
}

net::StreamProducer FakeHttpServer::Impl::stream_producer(FakeStreamProducer producer, RecordedRequest recorded) {
    return [this, producer = std::move(producer), recorded = std::move(recorded)](
               net::ResponseStream& out) -> asio::awaitable<void> {
        auto state = std::make_shared<FakeStream::State>();
        {
            std::lock_guard lock(mutex);
            streams.push_back(state);
            producers.emplace_back([state, producer, recorded] {
                FakeStream stream(state);
                producer(recorded, stream);
                std::lock_guard state_lock(state->mutex);
                state->done = true;
                state->wake_locked();
            });
        }
        auto executor = co_await asio::this_coro::executor;
        while (true) {
            std::shared_ptr<asio::steady_timer> timer;
            std::optional<std::string> chunk;
            {
                std::lock_guard lock(state->mutex);
                if (state->failed)
                    break;
                if (!state->chunks.empty()) {
                    chunk = std::move(state->chunks.front());
                    state->chunks.pop_front();
                } else if (state->done) {
                    break;
                } else {
                    timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
                    state->waiter = timer;
                }
            }
            if (timer) {
                co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            const bool ok = co_await out.write(std::move(*chunk));
            std::lock_guard lock(state->mutex);
            ++state->written;
            state->failed = state->failed || !ok;
            state->written_changed.notify_all();
        }
        state->fail();
    };
}

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>()) {
    impl_->server = std::make_unique<net::HttpServer>(impl_->io->executor());
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
        impl_->server->add(method, "/*path", [impl = impl_.get()](net::HttpServerRequest& request) {
            return impl->dispatch(request);
        });
    }
    auto bound = impl_->server->listen("127.0.0.1", 0);
    if (!bound)
        throw std::runtime_error("fake HTTP server: " + bound.error());
    impl_->port = *bound;
}

FakeHttpServer::~FakeHttpServer() {
    impl_->server->stop(std::chrono::milliseconds(500));
    std::vector<std::thread> producers;
    {
        std::lock_guard lock(impl_->mutex);
        for (const auto& weak : impl_->streams) {
            if (auto state = weak.lock())
                state->fail();
        }
        producers = std::move(impl_->producers);
    }
    for (auto& producer : producers)
        producer.join();
    impl_->server.reset();
    impl_->io.reset();  // no io thread may run while the routes and records go away
}

std::uint16_t FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeHttpServer::respond(std::string method, std::string pattern, int status, std::string body,
                             std::string content_type, net::HttpHeaders headers) {
    auto response = net::text_response(status, std::move(body), std::move(content_type));
    for (const auto& [name, value] : headers)
        response.headers.set(name, value);
    impl_->add(std::move(method), std::move(pattern), [response](net::HttpServerRequest&) { return response; });
}

void FakeHttpServer::respond_json(std::string method, std::string pattern, int status, const util::Json& body) {
    respond(std::move(method), std::move(pattern), status, util::to_compact_json(body));
}

void FakeHttpServer::respond_sequence(std::string method, std::string pattern,
                                      std::vector<net::HttpServerResponse> responses) {
    if (responses.empty())
        throw std::invalid_argument("respond_sequence needs at least one response");
    auto state = std::make_shared<std::pair<std::mutex, std::size_t>>();
    impl_->add(std::move(method), std::move(pattern),
               [state, responses = std::move(responses)](net::HttpServerRequest&) {
                   std::lock_guard lock(state->first);
                   const auto index = std::min(state->second++, responses.size() - 1);
                   return responses[index];
               });
}

void FakeHttpServer::on(std::string method, std::string pattern, net::HttpHandler handler) {
    impl_->add(std::move(method), std::move(pattern), std::move(handler));
}

void FakeHttpServer::respond_sse(std::string method, std::string pattern,
                                 std::vector<std::pair<std::string, std::string>> events) {
    std::string body;
    for (const auto& [data, event] : events)
        body += net::format_sse_event(data, event);
    respond(std::move(method), std::move(pattern), 200, std::move(body), "text/event-stream");
}

void FakeHttpServer::on_stream(std::string method, std::string pattern, FakeStreamProducer producer,
                               std::string content_type) {
    impl_->add(std::move(method), std::move(pattern),
               [impl = impl_.get(), producer = std::move(producer),
                content_type = std::move(content_type)](net::HttpServerRequest& request) {
                   RecordedRequest recorded{request.method, request.path,  request.query,
                                            request.headers, request.body, request.params};
                   auto response = net::sse_response(impl->stream_producer(producer, std::move(recorded)));
                   response.headers.set("Content-Type", content_type);
                   return response;
               });
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::optional<RecordedRequest> FakeHttpServer::wait_for_requests(std::size_t count,
                                                                  std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->requests_changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; }))
        return std::nullopt;
    return impl_->requests[count - 1];
}

void FakeHttpServer::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->requests.clear();
}

}  // namespace rudevezivi::test_support
